/*
 * Checks how the device's identity is loaded from device.json in the data folder, or made there
 * when the file is absent or unusable. The tests build a world, load the configuration, place a
 * file where the case needs one, then call load_device_identity and compare both the returned
 * identity and the bytes left on disk. Usable content is kept as it stands, while bad content is
 * moved to a backup named after the clock before a fresh identity is written. Tests of that backup
 * name must install the manual clock before they load. The parser and the session request body are
 * also tested on their own.
 */
#include "core/src/auth/device_identity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "base/clock.h"
#include "tests/core/core_fixture.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant bits. Letters must be lower case.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(DeviceIdentity, FirstStartWritesPrettyFileInKeyOrder) {
  testing::CoreWorld world;
  auto config = load_core_config(testing::test_paths());
  ASSERT_TRUE(config.ok());
  auto identity = load_device_identity(*config);
  ASSERT_TRUE(identity.ok()) << identity.error().full();
  EXPECT_TRUE(std::regex_match(identity->device_id, kUuidV4)) << identity->device_id;
  // The bytes are compared whole: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(read_file(world.data_dir() / "device.json"),
            "{\n  \"device_id\": \"" + identity->device_id +
                "\",\n  \"platform\": \"windows\",\n  \"device_name\": \"TEST-PC\",\n  \"app_version\": \"0.1.742\"\n}");
  // A second load must read the stored id back; making a random one again would break the
  // equality.
  auto again = load_device_identity(*config);
  EXPECT_EQ(*again, *identity);
}

TEST(DeviceIdentity, ExistingFileIsUsedUnchangedAndNotRewritten) {
  testing::CoreWorld world;
  auto config = load_core_config(testing::test_paths());
  // The keys are out of order, one is unknown and the version is older than the configuration's.
  // None of this is reason to rewrite the file or refresh its fields.
  const std::string stored =
      R"({"app_version":"0.0.1","device_name":"old","extra":{"x":[1]},"platform":"windows","device_id":"abc"})";
  write_file(world.data_dir() / "device.json", stored);
  auto identity = load_device_identity(*config);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, (DeviceIdentity{"abc", "windows", "old", "0.0.1"}));
  EXPECT_EQ(read_file(world.data_dir() / "device.json"), stored);
}

TEST(DeviceIdentity, ArrayFormIsAccepted) {
  // The array is read by position: device_id, platform, device_name, app_version.
  auto parsed = parse_device_identity(R"(["id", "windows", "pc", "1.0"])");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->device_name, "pc");
}

TEST(DeviceIdentity, UnreadableFilesAreMovedAsideAndReplaced) {
  // In turn: broken JSON, a byte that is not valid UTF-8, an id of the wrong type, a missing
  // app_version, a repeated key, and text after the closing brace.
  const std::string bad_files[] = {
      "{not json",
      "{\"device_id\":\"a\xff\",\"platform\":\"w\",\"device_name\":\"n\",\"app_version\":\"v\"}",
      R"({"device_id":7,"platform":"w","device_name":"n","app_version":"v"})",
      R"({"device_id":"a","platform":"w","device_name":"n"})",
      R"({"device_id":"a","device_id":"a","platform":"w","device_name":"n","app_version":"v"})",
      R"({"device_id":"a","platform":"w","device_name":"n","app_version":"v"} x)",
  };
  for (const auto& bad : bad_files) {
    // A new world for each case keeps the backup name free, so no case gets a numbered suffix.
    testing::CoreWorld world;
    ManualClock clock = ManualClock::at_unix_seconds(1797184312);  // 2026-12-13 17:51:52 UTC
    ScopedTime time(&clock);
    auto config = load_core_config(testing::test_paths());
    write_file(world.data_dir() / "device.json", bad);
    auto identity = load_device_identity(*config);
    ASSERT_TRUE(identity.ok());
    // Several of the bad files hold a legible id "a"; it must not be salvaged from a rejected
    // file.
    EXPECT_NE(identity->device_id, "a");
    EXPECT_EQ(read_file(world.data_dir() / "device.json.invalid.20261213175152.bak"), bad);
    EXPECT_NE(read_file(world.data_dir() / "device.json").find(identity->device_id), std::string::npos);
  }
}

TEST(DeviceIdentity, SecondQuarantineInTheSameSecondKeepsTheFirst) {
  testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(1797184312);
  ScopedTime time(&clock);
  auto config = load_core_config(testing::test_paths());
  const auto moved = world.data_dir() / "device.json.invalid.20261213175152.bak";
  write_file(world.data_dir() / "device.json", "first bad");
  ASSERT_TRUE(load_device_identity(*config).ok());
  // The clock has not moved, so this backup wants the name already taken. It gets -1 before .bak,
  // and the earlier backup keeps its content.
  write_file(world.data_dir() / "device.json", "second bad");
  ASSERT_TRUE(load_device_identity(*config).ok());
  EXPECT_EQ(read_file(moved), "first bad");
  EXPECT_EQ(read_file(world.data_dir() / "device.json.invalid.20261213175152-1.bak"), "second bad");
  EXPECT_TRUE(parse_device_identity(read_file(world.data_dir() / "device.json")).ok());
}

TEST(DeviceIdentity, UnwritableFolderFailsWithWriteContext) {
  testing::CoreWorld world;
  auto config = load_core_config(testing::test_paths());
  // Read and execute without write lets the folder be entered and listed, but no file can be
  // created in it.
  std::filesystem::permissions(world.data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() == 0) {
    // root ignores folder permissions; point the data folder at a regular file instead.
    config->data_dir = world.root() / "not-a-folder";
    write_file(config->data_dir, "x");
  }
  auto identity = load_device_identity(*config);
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error().message(), "write device identity");
}

TEST(DeviceIdentity, SessionRequestBodyIsCompact) {
  // The body sends the id alone, under deviceId, whereas the stored file spells the key device_id.
  EXPECT_EQ(desktop_session_request_body({"id-1", "windows", "pc", "1"}), R"({"deviceId":"id-1"})");
}

}  // namespace
}  // namespace velmora::core
