// Known folders: which variable wins, and what counts as unavailable.
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using Env = std::map<std::string, std::string>;

// Checks the folder look-ups by handing them a fake environment built from a map, so the rows do
// not depend on the machine running them. The returned function holds its own copy of the map and
// stays valid whatever happens to the one passed in. A missing name gives nullopt while an empty
// value comes back as an empty string, and many cases turn on that difference. Only the last test
// uses the default look-up, with the real process variables overridden for its scope.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct LocalCase {
  const char* what;
  Env env;
  std::optional<std::string> expected;  // none: the look-up fails
};

TEST(KnownFoldersTest, LocalAppDataPrefersWindowsVariableThenXdgThenHome) {
  // The sources are tried in turn: LOCALAPPDATA if not empty, XDG_DATA_HOME if absolute, then HOME
  // with a suffix, so HOME=/home/u gives /home/u/.local/share.
  const LocalCase cases[] = {
      {"all set", {{"LOCALAPPDATA", "/w/local"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/w/local"},
      {"empty LOCALAPPDATA is skipped", {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data"},
      {"XDG before HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data"},
      {"relative XDG is ignored", {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"empty XDG is ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"empty HOME", {{"HOME", ""}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = local_app_data_dir(lookup(c.env));
    if (c.expected) {
      // The result is dereferenced next, so a failed look-up has to end the test here.
      ASSERT_TRUE(got.ok()) << c.what;
      EXPECT_EQ(got->string(), *c.expected) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().full(), "Windows local app data directory is unavailable") << c.what;
    }
  }
}

TEST(KnownFoldersTest, UserProfileTakesAnySetValueThenHome) {
  EXPECT_EQ(user_profile_dir(lookup({{"USERPROFILE", "/p"}, {"HOME", "/home/u"}})), std::filesystem::path("/p"));
  // Set but empty still counts as set, as the drive folder rule expects.
  EXPECT_EQ(user_profile_dir(lookup({{"USERPROFILE", ""}, {"HOME", "/home/u"}})), std::filesystem::path(""));
  EXPECT_EQ(user_profile_dir(lookup({{"HOME", "/home/u"}})), std::filesystem::path("/home/u"));
  // Unlike USERPROFILE, an empty HOME counts as absent.
  EXPECT_EQ(user_profile_dir(lookup({{"HOME", ""}})), std::nullopt);
  EXPECT_EQ(user_profile_dir(lookup({})), std::nullopt);
}

TEST(KnownFoldersTest, ProgramDataIsTakenUnchangedWhenSet) {
  EXPECT_EQ(program_data_dir(lookup({{"ProgramData", "/srv/pd"}})), std::filesystem::path("/srv/pd"));
  EXPECT_EQ(program_data_dir(lookup({{"ProgramData", ""}})), std::filesystem::path(""));
  // Only an unset variable brings the default; the empty one above does not.
  EXPECT_EQ(program_data_dir(lookup({})), std::filesystem::path("/var/lib"));
}

TEST(KnownFoldersTest, DefaultLookupReadsTheProcessEnvironment) {
  velmora::testing::ScopedEnv local("LOCALAPPDATA", "/from/env");
  // Null unsets the variable, so the look-up reaches HOME even where the host defines USERPROFILE.
  velmora::testing::ScopedEnv profile("USERPROFILE", nullptr);
  velmora::testing::ScopedEnv home("HOME", "/home/env");
  velmora::testing::ScopedEnv data("ProgramData", nullptr);
  EXPECT_EQ(local_app_data_dir()->string(), "/from/env");
  EXPECT_EQ(user_profile_dir(), std::filesystem::path("/home/env"));
  EXPECT_EQ(program_data_dir(), std::filesystem::path("/var/lib"));
}

}  // namespace
}  // namespace velmora::platform
