// desktop-preferences.json: the bytes a save writes, what a load accepts, and the two commands.
#include "desktop/src/settings/desktop_settings.h"

#include <gtest/gtest.h>

#include "tests/desktop/command_fixture.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(DesktopSettingsFileTest, SavesWriteExactlyTheseBytes) {
  TempDir dir;
  // Neither folder level exists yet, so the save has to create both.
  const auto folder = dir / "missing" / "Kossam";
  auto saved = save_desktop_settings(folder, true);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_TRUE(saved->auto_update_enabled);
  // Two spaces of indent and no line break at the end; the comparison is byte for byte.
  EXPECT_EQ(read_file(folder / "desktop-preferences.json"), "{\n  \"autoUpdateEnabled\": true\n}");
  EXPECT_TRUE(load_desktop_settings(folder));

  // A save replaces the whole file and does not merge into it, so the unknown theme key is gone
  // afterwards.
  write_file(folder / "desktop-preferences.json", R"({"autoUpdateEnabled": true, "theme": {"dark": [1]}})");
  ASSERT_TRUE(save_desktop_settings(folder, false).ok());
  EXPECT_EQ(read_file(folder / "desktop-preferences.json"), "{\n  \"autoUpdateEnabled\": false\n}");
  EXPECT_FALSE(load_desktop_settings(folder));
}

TEST(DesktopSettingsFileTest, AnythingDoubtfulReadsAsOff) {
  struct Case {
    std::optional<std::string> file;  // none: no file at all
    bool expected;
  };
  // Only a real boolean true turns the flag on, and a text or a number does not count. Unknown
  // keys and surrounding whitespace are accepted; a repeated key, trailing text or a byte order
  // mark makes the whole file read as off. An array with exactly one boolean is read as the flag
  // by position, so [true] is on while [true, true] is off.
  const Case cases[] = {
      {std::nullopt, false},
      {"{\n  \"autoUpdateEnabled\": true\n}", true},
      {" \t\r\n{\"autoUpdateEnabled\":true}\n\n ", true},
      {R"({"other":null,"autoUpdateEnabled":true,"more":[{"x":"y"}]})", true},
      {"[true]", true},
      {"[false]", false},
      {R"({"autoUpdateEnabled":false})", false},
      {R"({"autoUpdateEnabled":"true"})", false},
      {R"({"autoUpdateEnabled":null})", false},
      {R"({"autoUpdateEnabled":1})", false},
      {R"({"autoUpdateEnabled":true,"autoUpdateEnabled":true})", false},
      {R"({"other":true})", false},
      {"", false},
      {"null", false},
      {"\"text\"", false},
      {R"({"autoUpdateEnabled":true} x)", false},
      {R"({"autoUpdateEnabled":true}{})", false},
      {"\xEF\xBB\xBF{\"autoUpdateEnabled\":true}", false},
      {R"({"autoUpdateEnabled":tru)", false},
      {"[true, true]", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "desktop-preferences.json", *c.file);
    EXPECT_EQ(load_desktop_settings(dir.path()), c.expected) << (c.file ? *c.file : "(no file)");
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "desktop-preferences.json");  // unreadable as a file
  EXPECT_FALSE(load_desktop_settings(dir.path()));
}

TEST(DesktopSettingsFileTest, AFolderThatCannotBeMadeFailsWithTheSystemText) {
  TempDir dir;
  // A regular file holds the folder's name, so the folder cannot be created and the save reports
  // the system's error 20, ENOTDIR.
  write_file(dir / "Kossam", "a file in the folder's place");
  auto saved = save_desktop_settings(dir / "Kossam", true);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
}

class DesktopSettingsCommandTest : public testing::CommandTest {};

TEST_F(DesktopSettingsCommandTest, TheCommandsReadAndStoreTheFlag) {
  start();
  // Nothing has been saved yet, and a missing file reads as off.
  EXPECT_EQ(call_raw("get_desktop_settings"), R"("ok":{"autoUpdateEnabled":false})");
  EXPECT_EQ(call_raw("set_auto_update_enabled", {{"enabled", true}}), R"("ok":{"autoUpdateEnabled":true})");
  EXPECT_EQ(read_file(data_dir() / "desktop-preferences.json"), "{\n  \"autoUpdateEnabled\": true\n}");
  EXPECT_EQ(call_raw("get_desktop_settings"), R"("ok":{"autoUpdateEnabled":true})");
  EXPECT_EQ(call_raw("set_auto_update_enabled", {{"enabled", false}}), R"("ok":{"autoUpdateEnabled":false})");
  EXPECT_EQ(call_raw("get_desktop_settings"), R"("ok":{"autoUpdateEnabled":false})");
  // Only the two set calls leave entries; the three reads log nothing. The exact comparison relies
  // on both entries carrying the same fixed time.
  EXPECT_EQ(log_text(),
            "[1797184312000] INFO settings.auto_update: Enabling automatic updates\n\n"
            "[1797184312000] INFO settings.auto_update: Disabling automatic updates\n\n");
}

TEST_F(DesktopSettingsCommandTest, AFailedSaveIsRejectedAfterTheLogEntry) {
  start();
  // A directory in the file's place makes the write fail with error 21, EISDIR.
  std::filesystem::create_directory(data_dir() / "desktop-preferences.json");
  // The raw string needs its own delimiter, because the expected text contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(call_raw("set_auto_update_enabled", {{"enabled", true}}), R"x("error":"Is a directory (os error 21)")x");
  // The entry is written before the save is tried, so it says what was asked for, not what was
  // stored. The failure adds no entry of its own.
  EXPECT_EQ(log_text(), "[1797184312000] INFO settings.auto_update: Enabling automatic updates\n\n");
  // The failed save must not show up as a changed setting: the read goes back to the disk, finds
  // no readable file and answers off.
  EXPECT_EQ(call_raw("get_desktop_settings"), R"("ok":{"autoUpdateEnabled":false})");
}

}  // namespace
}  // namespace velmora::desktop
