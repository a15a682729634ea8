// The program's folders: resolved once from the known folders, and the private data folder's making.
#include "core/src/config/desktop_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

using std::filesystem::perms;
using velmora::testing::TempDir;

// The lambda takes its own copy of the map, so the lookup keeps working after the caller's
// temporary is gone. A name not in the map gives nullopt, which stays distinct from a variable set
// to an empty value.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DesktopPathsTest, EveryFolderComesFromTheKnownFolders) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string data;
    std::optional<std::string> profile;
    // The default suits the cases where HOME is /home/a and no usable XDG_CONFIG_HOME is set. The
    // xdg case and the last case override it.
    std::string key_file = "/home/a/.config/velmora/secret.key";
  };
  // The first case sets both families: LOCALAPPDATA and USERPROFILE win over HOME for data and
  // profile, yet the key file still comes from HOME. In the last case the missing profile and key
  // file are no error, since the data folder alone can be resolved.
  const Case cases[] = {
      {"windows variables", {{"LOCALAPPDATA", "/w/local"}, {"USERPROFILE", "/w/me"}, {"HOME", "/home/a"}},
       "/w/local/Kossam", "/w/me"},
      {"xdg", {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/a"}}, "/x/data/Kossam",
       "/home/a", "/x/config/velmora/secret.key"},
      {"home only", {{"HOME", "/home/a"}}, "/home/a/.local/share/Kossam", "/home/a"},
      {"relative xdg is ignored",
       {{"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/Kossam",
       "/home/a"},
      {"no configuration folder", {{"LOCALAPPDATA", "/w/local"}}, "/w/local/Kossam", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto paths = resolve_desktop_paths(env_of(c.env));
    ASSERT_TRUE(paths.ok()) << c.name;
    EXPECT_EQ(paths->data_dir, c.data) << c.name;
    // The parent is derived from the expected string, so /w/local/Kossam must give /w/local.
    EXPECT_EQ(paths->local_app_data_dir, std::filesystem::path(c.data).parent_path()) << c.name;
    EXPECT_EQ(paths->cache_dir, paths->data_dir) << c.name;
    EXPECT_EQ(paths->user_profile_dir, c.profile) << c.name;
    EXPECT_EQ(paths->data_protection_key_file, c.key_file) << c.name;
    // These three accessors share the one data folder, so a change to any of them would move files
    // apart.
    for (const auto& dir : {paths->desktop_settings_dir(), paths->vpn_preferences_dir(), paths->gallery_dir()})
      EXPECT_EQ(dir, paths->data_dir) << c.name;
    EXPECT_EQ(paths->error_report_log(), paths->data_dir / "desktop-error-report.log") << c.name;
  }
  // With no data folder to be found, the whole call fails instead of returning partly filled
  // paths.
  auto none = resolve_desktop_paths(env_of({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full(), "Windows local app data directory is unavailable");
}

TEST(DesktopPathsTest, ThePrivateFolderIsTheUsersAlone) {
  TempDir dir;
  // Missing parents are made private too.
  ASSERT_TRUE(ensure_private_dir(dir / "a" / "b" / "Kossam").ok());
  // The comparison is for equality, so a single group or other bit on any of the three levels
  // fails it.
  for (const auto& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "Kossam"})
    EXPECT_EQ(std::filesystem::status(p).permissions(), perms::owner_all) << p;

  // An existing folder of ours is narrowed.
  std::filesystem::create_directory(dir / "open");
  // The folder starts as 0755 and must end as 0700.
  std::filesystem::permissions(dir / "open", perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                                 perms::others_exec);
  ASSERT_TRUE(ensure_private_dir(dir / "open").ok());
  EXPECT_EQ(std::filesystem::status(dir / "open").permissions(), perms::owner_all);

  // A link planted where the folder should be is refused, and its target left alone.
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "planted");
  // The link points to a real directory, so a check that followed links would accept it.
  Status planted = ensure_private_dir(dir / "planted");
  ASSERT_FALSE(planted.ok());
  EXPECT_NE(planted.error().message().find("symbolic link"), std::string::npos) << planted.error().message();

  velmora::testing::write_file(dir / "file", "x");
  // Error 20 is ENOTDIR: a regular file at the path is reported, not replaced.
  Status file = ensure_private_dir(dir / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace velmora::core
