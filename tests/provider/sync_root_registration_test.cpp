// Provider start on the in-process layer: first start registers, connects and places; later starts
// only refresh; failures leave the state as the start found it, with the chain as the error text.
#include "drive/placeholders/src/provider/sync_root_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_attributes.h"
#include "tests/provider/provider_world.h"
#include "tests/provider/scripted_cloud_files.h"

namespace velmora::provider {
namespace {

using testing::ProviderWorld;
using testing::ScriptedCloudFiles;
using velmora::testing::read_file;
using velmora::testing::write_file;

// Drives provider start through success, repetition and failure, and judges it by the returned
// text, the kept connection, the files on disk and the log. Each test builds its own ProviderWorld
// and sets up items, files or a scripted layer before the start they should affect. Counting log
// lines tells a start that registered again from one that only refreshed. The failures are placed
// at different steps: making the drive folder, the shell's registration, the layer's registration,
// the connect, and the refresh that follows it.
void add_three_items(ProviderWorld& world) {
  world.add_folder("folder-docs", std::nullopt, "Docs");
  world.add_file("file-a", "folder-docs", "a.txt", 5);
  world.add_file("file-top", std::nullopt, "top.bin", 4097);
}

// The item list can no longer be read, so every refresh fails.
void break_item_table(ProviderWorld& world) {
  // The rename acts on the world's own database and is not undone, so later starts in the same
  // test fail on it too. ASSERT_TRUE leaves only this helper, not the test that called it.
  ASSERT_TRUE(world.core->database.with_connection([](sqlite3* db) -> Status {
    return sqlite3_exec(db, "ALTER TABLE items RENAME TO items_gone", nullptr, nullptr, nullptr) == SQLITE_OK
               ? ok_status()
               : Status(Error("rename failed"));
  }).ok());
}

TEST(ProviderStart, FirstStartRegistersConnectsAndPlacesEveryItem) {
  ProviderWorld world;
  add_three_items(world);
  ASSERT_EQ(world.start(), std::nullopt);

  // The sync root id contains the user's number, so the expected text is built at run time: uid
  // 1000 gives Kossam!1000!Kossam.
  const std::string uid = std::to_string(::getuid());
  const std::string log = world.log_text();
  EXPECT_NE(log.find("INFO provider.start: Starting or refreshing the drive folder\n"), std::string::npos);
  EXPECT_NE(log.find("INFO cfapi.winrt_register: Registered sync root with shell\nid='Kossam!" + uid +
                     "!Kossam' path='" + world.drive_root().string() + "'\n"),
            std::string::npos);
  // The three attempts are one folder and two files. All are created, none skipped, because the
  // drive folder held nothing before.
  EXPECT_NE(log.find("INFO cfapi.placeholders: Materialized placeholders\n"
                     "attempted=3 created=3 skipped=0 failed=0 batch_failures=0\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO provider.start: Drive folder connected\n"), std::string::npos);
  ASSERT_TRUE(world.state->connection.has_value());

  // Placeholders carry the mark and the remote size; the folder holds its child.
  const auto top = world.drive_root() / "top.bin";
  EXPECT_EQ(std::filesystem::file_size(top), 4097u);
  EXPECT_TRUE(platform::read_file_attributes(top, false)->placeholder);
  EXPECT_TRUE(platform::read_file_attributes(world.drive_root() / "Docs", false)->placeholder);
  EXPECT_EQ(std::filesystem::file_size(world.drive_root() / "Docs" / "a.txt"), 5u);

  // The shell's record and the provider's record are private files of our own.
  struct stat st {};
  ASSERT_EQ(::stat((world.registration_folder() / ("sync-root-Kossam!" + uid + "!Kossam.json")).c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string provider_record = read_file(
      world.registration_folder() / "provider-{A2B787B6-5B5D-4A79-97FB-766A93B9F347}.json");
  EXPECT_NE(provider_record.find("\"providerName\": \"Velmora AI\""), std::string::npos);
  ASSERT_EQ(::stat(world.registration_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProviderStart, SecondStartOnlyRefreshesAndExaminesNothingUnchanged) {
  ProviderWorld world;
  add_three_items(world);
  ASSERT_EQ(world.start(), std::nullopt);
  const auto runtime = world.state->runtime_slot.get();
  ASSERT_EQ(world.start(), std::nullopt);

  // Two starts, yet one line each for registering and connecting: the second found the connection
  // alive and went straight to the refresh.
  EXPECT_EQ(world.log_count("Registered sync root with shell"), 1u);
  EXPECT_EQ(world.log_count("Drive folder connected"), 1u);
  EXPECT_NE(world.log_text().find("INFO provider.start: Provider already running; placeholders refreshed\n"),
            std::string::npos);
  // Nothing changed since the first refresh found every entry in place: no entry is examined again.
  EXPECT_EQ(world.log_count("Materialized placeholders"), 1u);
  EXPECT_EQ(world.state->runtime_slot.get(), runtime);
}

TEST(ProviderStart, FirstRefreshFailureDisconnectsAndTheNextStartRegistersAgain) {
  ProviderWorld world;
  add_three_items(world);
  break_item_table(world);

  auto failure = world.start();
  ASSERT_TRUE(failure.has_value());
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the chain comes from lower layers and is printed if the check fails.
  EXPECT_EQ(failure->rfind("prepare local item list: ", 0), 0u) << *failure;
  EXPECT_FALSE(world.state->connection.has_value());
  // Had the first connection stayed, this start would fail at the connect instead of the listing.
  auto again = world.start();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rfind("prepare local item list: ", 0), 0u) << *again;
  // One registration for each of the two starts.
  EXPECT_EQ(world.log_count("Registered sync root with shell"), 2u);
  // This line is logged only once the first refresh has succeeded, so it is absent although the
  // layer itself had connected.
  EXPECT_EQ(world.log_count("Drive folder connected"), 0u);
}

TEST(ProviderStart, RefreshFailureOnAConnectedRootKeepsTheConnection) {
  ProviderWorld world;
  add_three_items(world);
  ASSERT_EQ(world.start(), std::nullopt);
  // The table is broken only after a good start, unlike in the test above. The failing refresh
  // then meets a connection that an earlier start made, and must not take it down.
  break_item_table(world);
  auto failure = world.start();
  ASSERT_TRUE(failure.has_value());
  // Every entry was found in place, so the first read of the table is the one of items held back.
  EXPECT_NE(failure->find("no such table: items"), std::string::npos) << *failure;
  EXPECT_TRUE(world.state->connection.has_value());
}

// One scripted failure and the whole error text it should give. An empty optional lets that call
// through to the in-process layer, so a row sets just the step that should fail. connect_detail is
// handed over only together with connect_failure. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct LayerFailureCase {
  const char* name;
  std::optional<platform::HResult> register_failure;
  std::optional<platform::HResult> connect_failure;
  const char* connect_detail;
  const char* text;
};

class ProviderStartLayerFailure : public ::testing::TestWithParam<LayerFailureCase> {};

TEST_P(ProviderStartLayerFailure, GivesTheHresultTextAndStaysDisconnected) {
  const auto& c = GetParam();
  ProviderWorld world;
  auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
  scripted->register_failure = c.register_failure;
  scripted->connect_failure = c.connect_failure;
  scripted->connect_detail = c.connect_detail;
  // Must come before the start, because it replaces the state. The scripted layer wraps the
  // world's own in-process layer, so the shell's registration still runs for real and writes its
  // log line.
  world.use_layer(scripted);
  add_three_items(world);

  // Comparing with a filled optional also fails the test if the start succeeds, since success is
  // nullopt.
  EXPECT_EQ(world.start(), std::optional<std::string>(c.text));
  EXPECT_FALSE(world.state->connection.has_value());
  // The shell's registration of that start remains.
  EXPECT_EQ(world.log_count("Registered sync root with shell"), 1u);
  // The shell step logs this line when it fails itself. Its absence shows that the error came from
  // a later step.
  EXPECT_EQ(world.log_count("StorageProviderSyncRootManager.Register failed"), 0u);
}

// The first row has a code with a text of its own; the second has none and is shown as hexadecimal
// with its inner zeros kept. The last two rows use the same code, 0x80070173, and differ only in
// the detail: an empty one gives the code's text, while a filled one takes that text's place.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProviderStartLayerFailure,
    ::testing::Values(
        LayerFailureCase{"register", static_cast<platform::HResult>(0x8007017C), std::nullopt, "",
                         "register the drive folder failed: the request is unknown or was already answered"},
        LayerFailureCase{"register_leading_zeros", static_cast<platform::HResult>(0x80000005), std::nullopt, "",
                         "register the drive folder failed: error 0x80000005"},
        LayerFailureCase{"connect", std::nullopt, static_cast<platform::HResult>(0x80070173), "",
                         "connect the drive folder failed: the drive folder is not connected"},
        LayerFailureCase{"connect_without_fuse", std::nullopt, static_cast<platform::HResult>(0x80070173),
                         "FUSE is not available: /dev/fuse is missing",
                         "connect the drive folder failed: FUSE is not available: "
                         "/dev/fuse is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderStart, ShellRegistrationFailureIsLoggedAndReturnedAsItsChain) {
  ProviderWorld world;
  // A file where the record folder should be: the shell's record cannot be written.
  std::filesystem::create_directories(world.registration_folder().parent_path());
  // Written after the world is built, which needs only the folder's path, and before the start,
  // which is the first to write a record there.
  write_file(world.registration_folder(), "not a folder");
  auto failure = world.start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("StorageProviderSyncRootManager.Register: ", 0), 0u) << *failure;
  // The expected line is built from the returned text, so the log and the caller must get the same
  // chain.
  EXPECT_NE(world.log_text().find("ERROR cfapi.winrt_register: StorageProviderSyncRootManager.Register failed\n" +
                                  *failure + "\n"),
            std::string::npos);
  EXPECT_FALSE(world.state->connection.has_value());
}

TEST(ProviderStart, DriveFolderThatCannotBeMadeFailsWithItsContext) {
  ProviderWorld world;
  // A regular file already holds the path, so no folder can be made there. No items are needed, as
  // the start ends before it would list them.
  write_file(world.drive_root(), "a file where the drive folder goes");
  auto failure = world.start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("create local Kossam folder: ", 0), 0u) << *failure;
}

struct DesktopIniCase {
  const char* name;
  // A std::string, so that a row can hold bytes that are not valid text.
  std::string text;
  bool removed;
};

class ShellDesktopIni : public ::testing::TestWithParam<DesktopIniCase> {};

TEST_P(ShellDesktopIni, OnlyTheShellsOwnFileIsRemoved) {
  ProviderWorld world;
  std::filesystem::create_directories(world.drive_root());
  const auto ini = world.drive_root() / "desktop.ini";
  write_file(ini, GetParam().text);
  ::chmod(ini.c_str(), 0444);
  // The start must succeed whether the file is removed or kept. Its read-only mode does not
  // prevent removal: on Linux, deleting a file needs write permission on its folder, not on the
  // file.
  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_EQ(std::filesystem::exists(ini), !GetParam().removed);
}

// The file goes only when the section name, the Kossam resource name and an icon line are all
// there, in exact case. The middle rows each miss or change one of these. The last row has all
// three, but the bytes 0xFF 0xFE are not valid UTF-8, so the file stays.
INSTANTIATE_TEST_SUITE_P(
    Markers, ShellDesktopIni,
    ::testing::Values(
        DesktopIniCase{"all_markers", "[.ShellClassInfo]\nLocalizedResourceName=Kossam\nIconResource=x,0\n", true},
        DesktopIniCase{"no_icon", "[.ShellClassInfo]\nLocalizedResourceName=Kossam\n", false},
        DesktopIniCase{"other_name", "[.ShellClassInfo]\nLocalizedResourceName=Other\nIconResource=x\n", false},
        DesktopIniCase{"marker_case", "[.shellclassinfo]\nLocalizedResourceName=Kossam\nIconResource=x\n", false},
        DesktopIniCase{"not_utf8",
                       std::string("[.ShellClassInfo]\nLocalizedResourceName=Kossam\nIconResource=\xff\xfe\n"),
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderStart, LogoutDisconnectsAndALaterStartKeepsTheFirstRuntime) {
  ProviderWorld world;
  add_three_items(world);
  ASSERT_EQ(world.start(), std::nullopt);
  const auto first = world.state->runtime_slot.get();
  // Without this check, the comparison after the later start could pass with two null pointers.
  ASSERT_NE(first, nullptr);

  disconnect_provider(*world.state);
  EXPECT_FALSE(world.state->connection.has_value());
  // Disconnected: opening a placeholder finds no provider.
  EXPECT_FALSE(world.in_process->open_placeholder(world.drive_root() / "top.bin").ok());

  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_EQ(world.state->runtime_slot.get(), first);
  // The disconnect makes the later start a full one, so it registers a second time. With the
  // connection still alive the count would have stayed at 1.
  EXPECT_EQ(world.log_count("Registered sync root with shell"), 2u);
  // The earlier registration was removed before the new one was written.
  EXPECT_TRUE(std::filesystem::exists(world.registration_folder() /
                                      "provider-{A2B787B6-5B5D-4A79-97FB-766A93B9F347}.json"));
}

TEST(ProviderStart, RegistryToolStandInDeletesOnlyKnownKeys) {
  ProviderWorld world;
  ASSERT_EQ(world.start(), std::nullopt);
  const std::string uid = std::to_string(::getuid());
  auto& layer = *world.layer;
  EXPECT_TRUE(run_reg_exe(layer, "delete",
                          "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\Kossam!" +
                              uid + "!Kossam",
                          "/f")
                  .ok());
  // The same key again: the first call removed the record that the start had written, so now there
  // is nothing to delete and the call must report it.
  auto again = run_reg_exe(layer, "delete",
                           "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\Kossam!" +
                               uid + "!Kossam",
                           "/f");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("reg.exe failed: ", 0), 0u);
  // A key naming a path outside the record folder cannot steer the deletion.
  write_file(world.env.folder() / "victim.json", "{}");
  EXPECT_FALSE(run_reg_exe(layer, "delete", "HKCU\\Software\\Classes\\CLSID\\..\\..\\victim", "/f").ok());
  // An error result alone would not show that nothing was deleted, so the file is checked as well.
  EXPECT_TRUE(std::filesystem::exists(world.env.folder() / "victim.json"));
  EXPECT_FALSE(run_reg_exe(layer, "add", "HKCU\\Software\\Classes\\CLSID\\x", "/f").ok());
}

}  // namespace
}  // namespace velmora::provider
