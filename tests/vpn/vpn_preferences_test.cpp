// vpn-preferences.json: the written bytes, what every reader falls back to, and the write's trims.
#include "desktop/src/vpn/vpn_preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace velmora::desktop::vpn {
namespace {

using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Writes and reads the preferences file in temporary folders. Writing trims the node and returns
// what it stored; read_vpn_preferences reports a bad file as an error, while
// vpn_preferences_or_defaults turns the same failure into the default values. A missing file is no
// error for either reader's purpose of supplying defaults, but a link, a folder or an oversized
// file in its place is refused.
TEST(VpnPreferencesFile, WritesFourLinesAndTrimsTheNode) {
  TempDir dir;
  // Neither folder level exists yet, so the write has to create both.
  const auto folder = dir / "missing" / "Kossam";
  auto written = write_vpn_preferences(folder, {true, "  node-7\t"});
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written->selectedNodeId, "node-7");
  // The bytes are compared exactly: two-space indent, fixed key order and no newline at the end.
  EXPECT_EQ(read_file(folder / "vpn-preferences.json"),
            "{\n  \"autoConnectOnLogin\": true,\n  \"selectedNodeId\": \"node-7\"\n}");

  // A node made only of blanks, including the ideographic space U+3000, is stored as null just
  // like an absent one, replacing the node-7 written before.
  for (std::optional<std::string> node : {std::optional<std::string>(" \u3000 "), std::optional<std::string>()}) {
    auto blank = write_vpn_preferences(folder, {false, node});
    ASSERT_TRUE(blank.ok());
    EXPECT_FALSE(blank->selectedNodeId);
    EXPECT_EQ(read_file(folder / "vpn-preferences.json"),
              "{\n  \"autoConnectOnLogin\": false,\n  \"selectedNodeId\": null\n}");
  }
}

TEST(VpnPreferencesFile, ReadsStoredValuesAndFailsOnAnythingElse) {
  // An array in field order is accepted, unknown keys are ignored, and a stored " n " is not
  // trimmed on reading. Only selectedNodeId may be missing. Trailing text, a byte order mark,
  // invalid UTF-8, empty content or a repeated key fails the whole file.
  const struct {
    const char* bytes;
    bool ok;
    bool autoConnect;
    std::optional<std::string> node;
  } cases[] = {
      {"{\"autoConnectOnLogin\": true}", true, true, std::nullopt},
      {" [false, \" n \"]\n", true, false, " n "},
      {"{\"autoConnectOnLogin\": true, \"selectedNodeId\": \"a\", \"other\": [1]}", true, true, "a"},
      {"{\"selectedNodeId\": \"a\"}", false, false, std::nullopt},
      {"{\"autoConnectOnLogin\": true} x", false, false, std::nullopt},
      {"\xEF\xBB\xBF{\"autoConnectOnLogin\": true}", false, false, std::nullopt},
      {"{\"autoConnectOnLogin\": true, \"selectedNodeId\": \"\xff\"}", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {"{\"autoConnectOnLogin\": true, \"autoConnectOnLogin\": true}", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "vpn-preferences.json", c.bytes);
    auto read = read_vpn_preferences(dir.path());
    ASSERT_EQ(read.ok(), c.ok) << c.bytes;
    // For the failing rows this expects false and no node even where the bytes contain true or
    // "a": nothing is salvaged from a file that does not parse.
    const VpnPreferences seen = vpn_preferences_or_defaults(dir.path());
    EXPECT_EQ(seen.autoConnectOnLogin, c.autoConnect) << c.bytes;
    EXPECT_EQ(seen.selectedNodeId, c.node) << c.bytes;
  }
}

TEST(VpnPreferencesFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const auto folder = dir / "nothing-here";
  // Even the folder is missing, and a read must not create it.
  auto read = read_vpn_preferences(folder);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->autoConnectOnLogin);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(VpnPreferencesFile, AFolderInThePlaceOfTheFileFailsBothWaysAndStays) {
  TempDir dir;
  std::filesystem::create_directories(dir / "vpn-preferences.json");
  EXPECT_FALSE(read_vpn_preferences(dir.path()).ok());
  // The write has to fail rather than replace the folder, which is checked to be still there.
  auto written = write_vpn_preferences(dir.path(), {true, std::nullopt});
  EXPECT_FALSE(written.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "vpn-preferences.json"));
  EXPECT_FALSE(vpn_preferences_or_defaults(dir.path()).autoConnectOnLogin);
}

}  // namespace
}  // namespace velmora::desktop::vpn

namespace velmora::desktop::vpn {
namespace {

TEST(VpnPreferencesFile, ALinkOrAnOversizedFileIsNotRead) {
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir / "elsewhere.json", "{\"autoConnectOnLogin\": true}");
  // The target holds valid preferences, so the link itself is the only reason for the read to
  // fail.
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "vpn-preferences.json");
  EXPECT_FALSE(read_vpn_preferences(dir.path()).ok());
  // Removes the link, not its target. Left in place, it would send the next write to
  // elsewhere.json and the read would fail for the link again, not for the size.
  std::filesystem::remove(dir / "vpn-preferences.json");
  // Spaces before the closing brace are valid JSON, so the 70000 bytes of padding make size the
  // only possible cause of failure.
  velmora::testing::write_file(dir / "vpn-preferences.json",
                               "{\"autoConnectOnLogin\": true" + std::string(70000, ' ') + "}");
  EXPECT_FALSE(read_vpn_preferences(dir.path()).ok());
}

}  // namespace
}  // namespace velmora::desktop::vpn
