// A push of many new files: each folder's listing is read once per cycle, the jobs' done marks are
// written together, and a stop between those writes repeats work without losing or doubling a file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/db/core_database.h"
#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class PushManyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    world.use_drive(drive);
    drive.add_folder({"d1", "Docs"});
    drive.add_file({"k1", "old.txt", "d1", "old\n"});
    sync();
    ASSERT_EQ(local(), (Tree{{"Docs/", ""}, {"Docs/old.txt", "old\n"}}));
    drive.clear_requests();
  }
  void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  Tree service() const { return testing::service_tree(drive); }
  Tree local() const { return testing::local_tree(world.root()); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }
  size_t listings_of(const std::string& query) const {
    size_t count = 0;
    for (const auto& r : drive.requests_to("/desktop/user/files")) count += r.method == "GET" && r.query == query;
    return count;
  }
  // The store's files (the database and its write-ahead log) as a stop right now would leave them.
  std::filesystem::path database_file() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.home()))
      if (entry.path().filename() == kDatabaseFileName) return entry.path();
    ADD_FAILURE() << "no database below " << world.home();
    return {};
  }

  FakeDriveService drive;
  SyncWorld world;
};

TEST_F(PushManyFiles, ARunOfNewFilesReadsEachFolderListingOncePerCycleAndConverges) {
  Tree expected = local();
  for (int i = 0; i < 30; ++i) {
    const std::string bytes = "doc " + std::to_string(i) + "\n";
    SyncWorld::write(world.root() / "Docs" / ("n" + std::to_string(i) + ".txt"), bytes);
    expected["Docs/n" + std::to_string(i) + ".txt"] = bytes;
  }
  for (int i = 0; i < 10; ++i) {
    const std::string bytes = "top " + std::to_string(i) + "\n";
    SyncWorld::write(world.root() / ("t" + std::to_string(i) + ".txt"), bytes);
    expected["t" + std::to_string(i) + ".txt"] = bytes;
  }
  sync();
  // Once by the push, once by the pull's walk of the whole tree.
  EXPECT_EQ(listings_of("folderId=d1"), 2u);
  EXPECT_EQ(listings_of(""), 2u);
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 40u);
  EXPECT_EQ(drive.files().size(), 41u) << "each file sent once";
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (41 files).");
  sync();
  EXPECT_EQ(drive.files().size(), 41u);
  EXPECT_EQ(service(), expected);
}

// The program stops while the service accepts the n-th file: the uploads before it are done there
// while their done marks still wait to be written. Started again (and one file perhaps edited while it
// was stopped), each file is there once, with its last bytes, and nothing is a conflicted copy.
TEST_F(PushManyFiles, AStopBeforeTheDoneMarksAreWrittenLosesAndDoublesNothing) {
  const struct Case {
    int stop_at;  // the "complete" request during which the program stops (1-based)
    int edited;   // the n-th file sent, edited while the program was stopped; 0 for none
  } cases[] = {{1, 0}, {5, 0}, {5, 2}, {5, 5}, {12, 11}};
  constexpr int kFiles = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE("stop at " + std::to_string(c.stop_at) + ", edited " + std::to_string(c.edited));
    const auto docs = world.root() / "Docs";
    Tree expected = local();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "c" + std::to_string(c.stop_at) + "-" + std::to_string(c.edited) + "-" +
                               std::to_string(i) + ".txt";
      const std::string bytes = "bytes of " + name + "\n";
      SyncWorld::write(docs / name, bytes);
      expected["Docs/" + name] = bytes;
    }
    const auto database = database_file();
    const auto saved = world.outside() / "stopped";
    std::filesystem::remove_all(saved);
    std::filesystem::create_directories(saved);
    std::atomic<int> completes = 0;
    std::vector<std::string> sent;  // names in the order their uploads began
    drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (request.method == "POST" && request.path.ends_with("/desktop/user/uploads"))
        sent.push_back(nlohmann::json::parse(request.body).value("originalFilename", ""));
      if (request.method != "POST" || !request.path.ends_with("/complete") || ++completes != c.stop_at) return;
      // What the store holds at this moment is what a stop now leaves; nothing the program does after
      // it reaches the service or the folder.
      for (const char* suffix : {"", "-wal"}) {
        std::error_code missing;
        std::filesystem::copy_file(database.string() + suffix, saved / (std::string("db") + suffix),
                                   std::filesystem::copy_options::overwrite_existing, missing);
      }
      drive.set_storage_reply("wasabi", 500, std::nullopt);
      drive.set_storage_reply("b2", 500, std::nullopt);
      // The pull that would follow finds no service at the session's address.
      world.core->with_state([](CoreState& s) { s.drive_session->kossam_base_url += "/stopped"; });
    });
    (void)run_sync_cycle(*world.core);
    ASSERT_EQ(completes.load(), c.stop_at);
    drive.before_reply(nullptr);
    drive.set_storage_reply("wasabi", 200, "\"etag-wasabi\"");
    drive.set_storage_reply("b2", 200, "\"etag-b2\"");

    world.core.reset();
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
    std::filesystem::copy_file(saved / "db", database, std::filesystem::copy_options::overwrite_existing);
    if (std::filesystem::exists(saved / "db-wal"))
      std::filesystem::copy_file(saved / "db-wal", database.string() + "-wal");
    world.restart();
    world.use_drive(drive);
    if (c.edited > 0) {
      const std::string bytes = "edited while stopped\n";
      SyncWorld::write(docs / sent.at(c.edited - 1), bytes);
      expected["Docs/" + sent.at(c.edited - 1)] = bytes;
    }
    sync();
    sync();
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(drive.files().size(), expected.size() - 1) << "each file once (the folder is no file)";
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(expected.size() - 1) + " files).");
  }
}

}  // namespace
}  // namespace velmora::core
