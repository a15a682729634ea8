// The placeholder refresh: what it makes, what it leaves, how it counts a layer's answers and what it
// writes to the log.
#include "drive/placeholders/src/provider/placeholders.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/src/db/item_paths.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/db/shown_entries.h"
#include "core/src/db/sqlite.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/provider/provider_world.h"
#include "tests/provider/scripted_cloud_files.h"

namespace velmora::provider {
namespace {

using testing::ProviderWorld;
using testing::ScriptedCloudFiles;
using velmora::testing::write_file;

// With no items the layer must not be asked at all: not even an empty batch is handed over, and no
// summary line is written to the log.
TEST(Placeholders, NoItemsMeansNoBatchAndNoLogEntry) {
  ProviderWorld world;
  int batches = 0;
  auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
  // The hook runs after the in-process layer has made the batch, so hr is that layer's own answer.
  // Whatever the hook returns, and writes to the entries and the processed count, is what the
  // refresh sees instead. Returning hr unchanged only observes the batch.
  scripted->batch = [&](auto&, auto, platform::HResult hr, uint32_t*) {
    ++batches;
    return hr;
  };
  world.use_layer(scripted);
  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_EQ(batches, 0);
  EXPECT_EQ(world.log_count("Materialized placeholders"), 0u);
}

// An ignored name is dropped before it is counted, so it shows up neither as skipped nor as
// failed. An item below an ignored folder goes with it, because its parent never gets a place in
// the drive folder.
TEST(Placeholders, IgnoredNamesAndItemsWithoutAPlacedFolderGetNone) {
  ProviderWorld world;
  world.add_file("ini", std::nullopt, "desktop.ini", 3);
  // The odd mix of upper and lower case must still be ignored, while thumbs.db.bak below is kept:
  // the whole name has to match, not just its beginning.
  world.add_file("thumbs", std::nullopt, "Thumbs.DB", 3);
  world.add_file("kept", std::nullopt, "thumbs.db.bak", 3);
  world.add_folder("sys", std::nullopt, "$RECYCLE.BIN");
  world.add_file("inside", "sys", "inner.txt", 3);
  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(world.drive_root() / "thumbs.db.bak"));
  EXPECT_FALSE(std::filesystem::exists(world.drive_root() / "desktop.ini"));
  EXPECT_FALSE(std::filesystem::exists(world.drive_root() / "Thumbs.DB"));
  EXPECT_FALSE(std::filesystem::exists(world.drive_root() / "$RECYCLE.BIN"));
  // Five items were added but only thumbs.db.bak is attempted. desktop.ini, Thumbs.DB,
  // $RECYCLE.BIN and the file inside that folder leave no trace in the counters.
  EXPECT_NE(world.log_text().find("attempted=1 created=1 skipped=0 failed=0 batch_failures=0"), std::string::npos);
}

// The user's entries are put on disk before the first start, so the refresh meets them as entries
// it did not make. Only an entry that is both empty and of the item's kind may be removed, since
// removing any other would lose something of the user's.
TEST(Placeholders, EmptyUserEntriesOfTheItemsKindGiveWayAndOthersStay) {
  ProviderWorld world;
  world.add_file("empty-file", std::nullopt, "empty.txt", 10);
  world.add_file("full-file", std::nullopt, "full.txt", 10);
  world.add_folder("empty-dir", std::nullopt, "EmptyDir");
  world.add_folder("full-dir", std::nullopt, "FullDir");
  // Empty entries of the other kind replaced the items here: they go up, never give way.
  world.add_file("folder-here", std::nullopt, "Replaced.txt", 10);
  world.add_folder("file-here", std::nullopt, "Replaced");
  const auto root = world.drive_root();
  std::filesystem::create_directories(root / "EmptyDir");
  std::filesystem::create_directories(root / "FullDir");
  write_file(root / "FullDir" / "mine.txt", "mine");
  write_file(root / "empty.txt", "");
  write_file(root / "full.txt", "user bytes");
  // A folder stands where the item is a file, and the next line puts a file where the item is a
  // folder. Both are empty, so emptiness alone would let them be removed; the differing kind is
  // what must keep them.
  std::filesystem::create_directories(root / "Replaced.txt");
  write_file(root / "Replaced", "");

  ASSERT_EQ(world.start(), std::nullopt);
  const std::string log = world.log_text();
  EXPECT_NE(log.find("INFO cfapi.placeholders: Removed 0-byte pre-existing non-placeholder file\npath='" +
                     (root / "empty.txt").string() + "'\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO cfapi.placeholders: Preserved non-empty user file; placeholder skip is benign\npath='" +
                     (root / "full.txt").string() + "' size=10\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO cfapi.placeholders: Removed empty pre-existing non-placeholder directory\npath='" +
                     (root / "EmptyDir").string() + "'\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO cfapi.placeholders: Preserved non-empty pre-existing directory; placeholder skip is "
                     "benign\npath='" +
                     (root / "FullDir").string() + "'\n"),
            std::string::npos);
  // Six items are attempted. empty.txt and EmptyDir give way and are created (2); full.txt,
  // FullDir, Replaced.txt and Replaced stay and are skipped (4). A kept user entry is not a
  // failure.
  EXPECT_NE(log.find("attempted=6 created=2 skipped=4 failed=0 batch_failures=0"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(root / "Replaced.txt"));
  EXPECT_FALSE(platform::read_file_attributes(root / "Replaced.txt", false)->placeholder);
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "Replaced"));
  EXPECT_EQ(std::filesystem::file_size(root / "Replaced"), 0u);
  EXPECT_TRUE(platform::read_file_attributes(root / "empty.txt", false)->placeholder);
  // The user's file had 0 bytes, so a size of 10 can only come from the item's record. It shows
  // that the placeholder really took the place of the empty file.
  EXPECT_EQ(std::filesystem::file_size(root / "empty.txt"), 10u);
  EXPECT_EQ(velmora::testing::read_file(root / "full.txt"), "user bytes");
  EXPECT_FALSE(platform::read_file_attributes(root / "full.txt", false)->placeholder);
  EXPECT_TRUE(std::filesystem::exists(root / "FullDir" / "mine.txt"));
}

// When the layer refuses a batch and reports no entry processed, every entry in it counts as
// failed, whatever the single results say. The walk goes on into the folders below all the same,
// so one refused directory does not hide the errors of the others.
TEST(Placeholders, RefusedBatchCountsItsWholeSizeAndTheFolderBelowIsStillVisited) {
  ProviderWorld world;
  world.add_folder("docs", std::nullopt, "Docs");
  world.add_file("top", std::nullopt, "top.bin", 1);
  world.add_file("inner", "docs", "inner.bin", 1);
  auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
  const auto root = world.drive_root();
  scripted->batch = [&](const std::filesystem::path& dir, auto entries, platform::HResult hr, uint32_t* processed) {
    // Batches for other directories keep the layer's real answer, so the failure in Docs below is
    // a true one and not scripted.
    if (dir != root) return hr;
    // The in-process layer has already made these entries, so they are taken away again to make
    // the disk agree with the refusal. This also removes Docs, which is why the batch for
    // inner.bin then finds no directory.
    for (auto& entry : entries) std::filesystem::remove(root / entry.relative_file_name);
    *processed = 0;
    return static_cast<platform::HResult>(0x80070005);
  };
  world.use_layer(scripted);
  ASSERT_EQ(world.start(), std::nullopt);
  const std::string log = world.log_text();
  // The folder's own batch runs and fails because its directory was never made.
  EXPECT_NE(log.find("attempted=3 created=0 skipped=0 failed=3 batch_failures=2\n"), std::string::npos) << log;
  const std::string summary = "Materialized placeholders";
  const std::string first = "ERROR cfapi.placeholders: Placeholder batch failed\ndir='" + root.string() +
                            "' batch_size=2 entries_processed=0 error='Permission denied'\n";
  const std::string second = "ERROR cfapi.placeholders: Placeholder batch failed\ndir='" + (root / "Docs").string() +
                             "' batch_size=1 entries_processed=0 error='No such file or directory'\n";
  // The positions are compared below, and a text that was not found would give npos and make the
  // order meaningless, so the test ends here if either entry is absent.
  ASSERT_NE(log.find(first), std::string::npos) << log;
  ASSERT_NE(log.find(second), std::string::npos) << log;
  // The summary comes first, then the batch errors in the order the directories were visited,
  // parent before child.
  EXPECT_LT(log.find(summary), log.find(first));
  EXPECT_LT(log.find(first), log.find(second));
}

TEST(Placeholders, BatchStoppedPartWayAndFailedEntriesAreCountedApart) {
  ProviderWorld world;
  world.add_file("a", std::nullopt, "a.bin", 1);
  world.add_file("b", std::nullopt, "b.bin", 1);
  world.add_file("c", std::nullopt, "c.bin", 1);
  world.add_file("d", std::nullopt, "d.bin", 1);
  auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
  // The layer's own answer is thrown away and replaced by one that stopped after three of four
  // entries. The fourth entry's result is left untouched on purpose: the processed count, not that
  // result, must decide how it is counted.
  scripted->batch = [&](auto&, auto entries, platform::HResult, uint32_t* processed) {
    entries[0].result = 0;
    entries[1].result = static_cast<platform::HResult>(0x80070050);  // file exists
    entries[2].result = static_cast<platform::HResult>(0x80070005);  // access denied
    *processed = 3;
    return static_cast<platform::HResult>(0x80070005);
  };
  world.use_layer(scripted);
  ASSERT_EQ(world.start(), std::nullopt);
  const std::string log = world.log_text();
  // a.bin is created, b.bin is skipped because an entry that already exists is no error, c.bin
  // failed by its own result, and d.bin was never reached and counts as failed too. That gives 1 +
  // 1 + 2 = 4 attempted.
  EXPECT_NE(log.find("attempted=4 created=1 skipped=1 failed=2 batch_failures=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR cfapi.placeholders: Placeholder entry failed\npath='c.bin' error='Permission denied'\n"),
            std::string::npos);
  EXPECT_NE(log.find("dir='" + world.drive_root().string() + "' stopped after 3 of 4 entries error='Permission denied'\n"),
            std::string::npos);
}

// The entries each refresh hands to the layer, by directory below the drive folder, for a world that
// already had its first refresh.
class RefreshAfterTheFirst : public ::testing::Test {
 protected:
  // Brings the world to the state after a complete first refresh: Docs, Docs/a.txt and top.bin are
  // made and recorded. Each test then sees only what a later refresh adds to that.
  void SetUp() override {
    world.add_folder("docs", std::nullopt, "Docs");
    world.add_file("a", "docs", "a.txt", 5);
    world.add_file("top", std::nullopt, "top.bin", 7);
    scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
    scripted->batch = [this](const std::filesystem::path& dir, auto entries, platform::HResult hr, uint32_t*) {
      // The key is the directory relative to the drive folder, which is "." for the drive folder
      // itself. The lookup creates the key even for a batch without entries, so an empty map
      // proves that no batch ran at all.
      auto& names = handed[dir.lexically_relative(world.drive_root()).string()];
      for (const auto& entry : entries) names.push_back(entry.relative_file_name);
      return hr;
    };
    world.use_layer(scripted);
    ASSERT_EQ(world.start(), std::nullopt);
    // Forgets what the first refresh handed over, so that a test installing its own hook also
    // starts from nothing.
    handed.clear();
  }

  // Starting the world again is what runs a further refresh. The map is cleared first, so the
  // result holds the entries of this one refresh, provided the hook in place still writes to
  // handed.
  std::map<std::string, std::vector<std::string>> refresh_again() {
    handed.clear();
    EXPECT_EQ(world.start(), std::nullopt);
    return handed;
  }

  ProviderWorld world;
  std::shared_ptr<ScriptedCloudFiles> scripted;
  std::map<std::string, std::vector<std::string>> handed;
};

TEST_F(RefreshAfterTheFirst, OnlyItemsWhoseRecordChangedAreExamined) {
  using Handed = std::map<std::string, std::vector<std::string>>;
  // The cases share one world and run in order, so each change is made on top of the earlier ones.
  // Adding an item under an id already in use replaces its record, which is how a rename and a new
  // size are expressed.
  struct Case {
    const char* what;
    std::function<void(ProviderWorld&)> change;
    Handed expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](ProviderWorld&) {}, {}},
      {"a new file in a folder", [](ProviderWorld& w) { w.add_file("b", "docs", "b.txt", 3); }, {{"Docs", {"b.txt"}}}},
      {"a file renamed there", [](ProviderWorld& w) { w.add_file("top", std::nullopt, "renamed.bin", 7); },
       {{".", {"renamed.bin"}}}},
      {"a file's size changed there", [](ProviderWorld& w) { w.add_file("a", "docs", "a.txt", 9); },
       {{"Docs", {"a.txt"}}}},
      {"a new folder and its file", [](ProviderWorld& w) {
         w.add_folder("more", std::nullopt, "More");
         // The file's folder is itself new, so the parent's batch has to make More before the
         // batch for c.txt can succeed.
         w.add_file("c", "more", "c.txt", 1);
       }, {{".", {"More"}}, {"More", {"c.txt"}}}},
  };
  for (const auto& c : cases) {
    c.change(world);
    // Only the changed items may be handed over. Docs, for example, is not handed over again when
    // just b.txt inside it is new; it appears only as the directory of the batch.
    EXPECT_EQ(refresh_again(), c.expected) << c.what;
    // What a refresh found in place is not looked at again.
    EXPECT_EQ(refresh_again(), Handed{}) << c.what;
  }
  EXPECT_TRUE(std::filesystem::exists(world.drive_root() / "More" / "c.txt"));
  EXPECT_TRUE(std::filesystem::exists(world.drive_root() / "renamed.bin"));
}

// The pull may change an item while the refresh makes its entry: what was found in place stood for the
// record read before, so the item is examined again.
TEST_F(RefreshAfterTheFirst, ARecordChangedWhileItsEntryWasMadeIsExaminedAgain) {
  world.add_file("b", "docs", "b.txt", 3);
  scripted->batch = [this](const std::filesystem::path& dir, auto entries, platform::HResult hr, uint32_t*) {
    for (const auto& entry : entries) {
      handed[dir.lexically_relative(world.drive_root()).string()].push_back(entry.relative_file_name);
      // The record goes from size 3 to 4 after the layer made the entry but before the refresh
      // records it as found in place. Recording it against the new record would hide the change
      // for good.
      if (entry.relative_file_name == "b.txt") world.add_file("b", "docs", "b.txt", 4);
    }
    return hr;
  };
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{{"Docs", {"b.txt"}}}));
  // The second refresh examines b.txt again because of the new size. The hook then writes size 4
  // once more, which changes nothing in the record, so the third refresh has nothing to do.
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{{"Docs", {"b.txt"}}}));
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{}));
}

TEST_F(RefreshAfterTheFirst, AFolderMadeAnewIsExaminedWhole) {
  const auto root = world.drive_root();
  // The old folder is moved aside and an empty one takes its path. No item's record has changed,
  // so going by the records alone would leave the new folder empty; what was recorded for the old
  // folder must not count for this one.
  std::filesystem::rename(root, root.parent_path() / "Kossam.old");
  std::filesystem::create_directory(root);
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{{".", {"Docs", "top.bin"}},
                                                                               {"Docs", {"a.txt"}}}));
  EXPECT_TRUE(std::filesystem::exists(root / "Docs" / "a.txt"));
}

TEST_F(RefreshAfterTheFirst, AnEntryThatCouldNotBeMadeAndAnItemHeldBackAreExaminedAgain) {
  world.add_file("b", "docs", "b.txt", 3);
  scripted->batch = [this](const std::filesystem::path& dir, auto entries, platform::HResult, uint32_t* processed) {
    for (auto& entry : entries) {
      handed[dir.lexically_relative(world.drive_root()).string()].push_back(entry.relative_file_name);
      // The layer has already made the file, so it is removed to match the failure reported for
      // it. Left in place, it could be taken for an entry that was made.
      std::filesystem::remove(dir / entry.relative_file_name);
      entry.result = static_cast<platform::HResult>(0x80070005);
    }
    *processed = static_cast<uint32_t>(entries.size());
    return static_cast<platform::HResult>(0x80070005);
  };
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{{"Docs", {"b.txt"}}}));
  // Without a hook the layer's own answer stands, so this start can succeed. b.txt's record is
  // unchanged since the failure, and the entry can only appear if the failed attempt was not
  // recorded as done.
  scripted->batch = nullptr;
  EXPECT_EQ(world.start(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(world.drive_root() / "Docs" / "b.txt"));

  // Held back by a change of its own waiting here: examined again once it is listed again.
  auto job = core::enqueue_mutation(world.core->database, core::MutationType::Delete, std::string("top"),
                                    world.drive_root() / "top.bin", std::nullopt, std::nullopt, "{}");
  ASSERT_TRUE(job.ok()) << job.error().full();
  // The user's deletion is acted out on disk while its change still waits. Making the entry now
  // would bring back a file the user has just removed.
  std::filesystem::remove(world.drive_root() / "top.bin");
  scripted->batch = [this](const std::filesystem::path& dir, auto entries, platform::HResult hr, uint32_t*) {
    for (const auto& entry : entries)
      handed[dir.lexically_relative(world.drive_root()).string()].push_back(entry.relative_file_name);
    return hr;
  };
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{}));
  // Once the change is no longer waiting, nothing holds the item back. Its record is still there
  // and its entry is gone, so the next refresh must hand it over although the record itself did
  // not change.
  ASSERT_TRUE(core::mark_mutation_done(world.core->database, *job).ok());
  EXPECT_EQ(refresh_again(), (std::map<std::string, std::vector<std::string>>{{".", {"top.bin"}}}));
}

// An entry at the path of an item nothing here agreed on stands for it only when it carries its mark.
// Any other (the user's own file or folder of that name) is examined again at each refresh, so the
// item is shown there once it went; the item's own entry is found in place and left alone.
TEST(Placeholders, AnEntryInAnItemsPlaceThatIsNotItsOwnIsExaminedUntilItGoes) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::vector<std::string> handed_again;
  };
  // Builds a maker that writes a plain file and puts the given id on it as its mark. The id is
  // captured by copy because the maker runs long after the argument string is gone.
  const auto marked_as = [](const std::string& id) {
    return [id](const std::filesystem::path& at) {
      write_file(at, "mine");
      ASSERT_EQ(::lsetxattr(at.c_str(), platform::kIdentityAttribute, id.data(), id.size(), 0), 0);
    };
  };
  const Case cases[] = {
      {"a file written here under the name of a file made there", [](const auto& at) { write_file(at, "mine"); },
       {"made.txt"}},
      {"a file of another item", marked_as("other"), {"made.txt"}},
      {"a folder", [](const auto& at) {
         std::filesystem::create_directory(at);
         write_file(at / "inner.txt", "mine");
       }, {"made.txt"}},
      {"the item's own entry", marked_as("made"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderWorld world;
    world.add_file("made", std::nullopt, "made.txt", 5);
    const auto at = world.drive_root() / "made.txt";
    // The entry has to be in place before the first start, so the drive folder is created here
    // rather than by the provider.
    std::filesystem::create_directories(world.drive_root());
    c.make(at);
    auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
    std::vector<std::string> handed;
    scripted->batch = [&](auto&, auto entries, platform::HResult hr, uint32_t*) {
      for (const auto& entry : entries) handed.push_back(entry.relative_file_name);
      return hr;
    };
    world.use_layer(scripted);
    ASSERT_EQ(world.start(), std::nullopt);
    // The first refresh examines the item in every case, even when its own entry is already there,
    // because nothing has been recorded for it yet. The difference between the cases shows only in
    // the second refresh.
    EXPECT_EQ(handed, std::vector<std::string>{"made.txt"});
    // Whatever stood there must keep its content. For the folder case the file inside is read,
    // since the folder itself has no bytes to compare.
    EXPECT_EQ(velmora::testing::read_file(std::filesystem::is_directory(at) ? at / "inner.txt" : at), "mine");
    handed.clear();
    ASSERT_EQ(world.start(), std::nullopt);
    EXPECT_EQ(handed, c.handed_again);
    // For the item's own entry the test is over: it was recorded as found in place and is not
    // examined again.
    if (c.handed_again.empty()) continue;
    // The user removes it: the next refresh shows the item in its place.
    std::filesystem::remove_all(at);
    ASSERT_EQ(world.start(), std::nullopt);
    auto marks = platform::read_file_attributes(at, false);
    // A fatal assertion would leave the whole test and skip the remaining cases, so the failure is
    // recorded and the loop goes on.
    if (!marks.ok()) {
      ADD_FAILURE() << "the item is not shown in its place";
      continue;
    }
    EXPECT_TRUE(marks->placeholder);
    EXPECT_EQ(platform::read_attribute(at, platform::kIdentityAttribute), "made");
    EXPECT_EQ(std::filesystem::file_size(at), 5u);
  }
}

// A quit (the provider's disconnect) while the refresh makes a folder of many entries: the refresh
// stops at the next entry, so the disconnect waits for one batch at most; the next start makes the rest.
TEST(Placeholders, ADisconnectStopsTheRefreshWithinOneBatch) {
  ProviderWorld world;
  // Three full batches, so that a stop during the first leaves two whole batches of work undone.
  constexpr int kFiles = 3 * static_cast<int>(kPlaceholderBatchLimit);
  for (int i = 0; i < kFiles; ++i) {
    core::KossamFile file;
    file.id = "f" + std::to_string(i);
    file.display_name = "f" + std::to_string(i) + ".bin";
    file.size_bytes = 1;
    ASSERT_TRUE(core::upsert_file_item(world.core->database, std::span(&file, 1)).ok());
  }
  // The items were written straight to the database, so their paths have to be rebuilt before the
  // refresh can place them.
  ASSERT_TRUE(core::rebuild_relative_paths(world.core->database).ok());
  auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
  std::atomic<int> batches{0};
  std::thread quit;
  scripted->batch = [&](auto&, auto entries, platform::HResult hr, uint32_t*) {
    if (batches++ == 0) {
      // The quit comes while the first batch is being made; this batch ends once it was asked for.
      const uint64_t before = world.state->stops.load();
      // The disconnect needs a thread of its own: it waits for the refresh, and this hook runs
      // inside that refresh, so a call from here would wait for itself. The hook returns only
      // after the stop count has moved, which makes sure the request arrives during the first
      // batch.
      quit = std::thread([&] { disconnect_provider(*world.state); });
      while (world.state->stops.load() == before) std::this_thread::yield();
    }
    return hr;
  };
  world.use_layer(scripted);
  auto stopped = world.start();
  // The disconnect must have finished before the connection is looked at below, and a thread still
  // joinable when destroyed would end the program.
  quit.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, kRefreshStoppedText);
  EXPECT_EQ(batches.load(), 1);
  EXPECT_FALSE(world.state->connection.has_value());

  // From here on the counter adds up entries, not batches, so that the amount of work left over
  // can be compared exactly.
  scripted->batch = [&](auto&, auto entries, platform::HResult hr, uint32_t*) {
    batches += static_cast<int>(entries.size());
    return hr;
  };
  batches = 0;
  ASSERT_EQ(world.start(), std::nullopt);
  // The first batch's entries were found in place by the stopped refresh: only the rest are examined.
  EXPECT_EQ(batches.load(), kFiles - static_cast<int>(kPlaceholderBatchLimit));
  EXPECT_TRUE(std::filesystem::exists(world.drive_root() / ("f" + std::to_string(kFiles - 1) + ".bin")));
}

// A stop while the refresh reads the entries' marks, makes them or records what it found in place ends
// it there: nothing is asked after it, no later step runs (an empty file of the user's in the first
// entry's place is cleared only once entries are made), what was written stands, and the next refresh
// examines only the rest. The stop check is asked after each run of items read, at each entry while
// marks are read and entries made, then after each run of recorded entries.
TEST(Placeholders, AStopInAnyLoopOfTheRefreshEndsItThereAndTheNextRefreshDoesTheRest) {
  // Two full runs of recorded entries plus 88 more, so a stop after the second run still leaves
  // something for the next refresh.
  constexpr int kFiles = 2 * static_cast<int>(core::kShownEntriesPerStopCheck) + 88;
  constexpr int kRun = static_cast<int>(core::kShownEntriesPerStopCheck);
  // The stop check follows each full run of items read, so the whole division counts the checks of
  // the reading step; a last partial run adds none.
  constexpr int kReads = kFiles / static_cast<int>(core::kItemsPerStopCheck);
  struct Case {
    const char* what;
    int checks_before_stop;
    bool first_examined;
    int handed_first;
    int recorded_first;
  };
  // The checks are numbered from 0 through the steps in order: kReads while reading items, kFiles
  // while reading marks, kFiles while making entries, then one per recorded run. So kReads + 2
  // answers no to two entries' marks and stops at the third. Stopping while entries are made hands
  // none over, since the batch is still being put together.
  const Case cases[] = {
      {"reading the changed items, after the first run", 0, false, 0, 0},
      {"reading the marks, at the third entry", kReads + 2, false, 0, 0},
      {"making the entries, at the third entry", kReads + kFiles + 2, true, 0, 0},
      {"recording the entries found in place, after the first run", kReads + 2 * kFiles, true, kFiles, kRun},
      {"recording the entries found in place, after the second run", kReads + 2 * kFiles + 1, true, kFiles, 2 * kRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderWorld world;
    auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
    int handed = 0;
    scripted->batch = [&](auto&, auto entries, platform::HResult hr, uint32_t*) {
      handed += static_cast<int>(entries.size());
      return hr;
    };
    world.use_layer(scripted);
    // The first start has no items and serves to set up the connection. The items are added
    // afterwards, so the refresh under test can be called directly with a stop check of its own.
    ASSERT_EQ(world.start(), std::nullopt);
    for (int i = 0; i < kFiles; ++i) {
      core::KossamFile file;
      file.id = "f" + std::to_string(i);
      file.display_name = file.id + ".bin";
      file.size_bytes = 2;
      ASSERT_TRUE(core::upsert_file_item(world.core->database, std::span(&file, 1)).ok());
    }
    ASSERT_TRUE(core::rebuild_relative_paths(world.core->database).ok());
    // Counts the recorded entries in the database. A failed query gives -1, which matches none of
    // the expected counts.
    const auto recorded = [&] {
      return world.core->database.with_connection([](sqlite3* db) {
        auto count = core::sql::prepare(db, "SELECT count(*) FROM shown_entries");
        return count.ok() && *count->step() ? static_cast<int>(count->column_int(0)) : -1;
      });
    };

    // An empty user file in the first entry's place tells whether the making step was reached: its
    // removal is logged only there.
    write_file(world.drive_root() / "f0.bin", "");
    const std::string cleared = "Removed 0-byte pre-existing non-placeholder file";

    int checks = 0;
    // The check answers no exactly checks_before_stop times and yes from then on. A refresh that
    // asked once more after the first yes would push the count past checks_before_stop + 1.
    auto stopped = refresh_placeholders(world.state->runtime_slot, *world.state->connection,
                                        [&] { return checks++ >= c.checks_before_stop; });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), kRefreshStoppedText);
    EXPECT_EQ(checks, c.checks_before_stop + 1) << "asked again after the stop";
    EXPECT_EQ(world.log_count(cleared), c.first_examined ? 1u : 0u);
    EXPECT_EQ(handed, c.handed_first);
    EXPECT_EQ(recorded(), c.recorded_first);

    handed = 0;
    auto refreshed = refresh_placeholders(world.state->runtime_slot, *world.state->connection);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().full();
    // After a stop at the first recorded run, kRun entries are settled and the other kRun + 88 are
    // handed over again, even though the layer had already made them all. Being made is not
    // enough; only the record spares an entry.
    EXPECT_EQ(handed, kFiles - c.recorded_first) << "only what the stopped refresh did not record";
    EXPECT_EQ(recorded(), kFiles);
    // Looks at a spread of files rather than each one. The first is f0.bin, whose size of 2 shows
    // that the empty user file has given way by now in every case.
    for (int i = 0; i < kFiles; i += kFiles / 7)
      EXPECT_EQ(std::filesystem::file_size(world.drive_root() / ("f" + std::to_string(i) + ".bin")), 2u) << i;
  }
}

// An entry marked as a system file keeps its placeholder away: the mark is read in the content folder
// (where the sync reads the folder), never through the drive folder, which the program's own mount serves.
TEST(Placeholders, SystemMarksAreReadInTheContentFolderNeverInTheDriveFolder) {
  struct Case {
    const char* what;
    bool mark_in_content;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {"marked in the content folder", true, {}},
      {"marked only as the drive folder shows it", false, {"marked.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderWorld world;
    world.add_file("marked", std::nullopt, "marked.txt", 4);
    const auto content = world.env.folder() / "content";
    std::filesystem::create_directories(content);
    std::filesystem::create_directories(world.drive_root());
    // The same name and mark are put in just one of the two folders, so the outcome depends only
    // on where the mark is read.
    const auto marked = (c.mark_in_content ? content : world.drive_root()) / "marked.txt";
    write_file(marked, "mine");
    ASSERT_EQ(::lsetxattr(marked.c_str(), platform::kSystemAttribute, "1", 1, 0), 0);
    auto scripted = std::make_shared<ScriptedCloudFiles>(world.in_process);
    scripted->content = content;
    std::vector<std::string> handed;
    scripted->batch = [&](auto&, auto entries, platform::HResult hr, uint32_t*) {
      for (const auto& entry : entries) handed.push_back(entry.relative_file_name);
      return hr;
    };
    world.use_layer(scripted);
    ASSERT_EQ(world.start(), std::nullopt);
    // Marked in the content folder, the item is never handed to the layer. Marked only in the
    // drive folder, it is handed over as if there were no mark.
    EXPECT_EQ(handed, c.handed);
  }
}

// The counters hold at the largest 32-bit value instead of wrapping: 4294967293 + 100 would
// otherwise come out as 97, and a huge count would read as a tiny one.
TEST(Placeholders, CountersStopAtTheTop) {
  uint32_t counter = 4294967290u;
  add_saturating(counter, 3);
  EXPECT_EQ(counter, 4294967293u);
  add_saturating(counter, 100);
  EXPECT_EQ(counter, 4294967295u);
  add_saturating(counter, 1);
  EXPECT_EQ(counter, 4294967295u);
}

// The directory must equal the item's parent exactly, with backslashes between names. Docs is only
// a beginning of Docs\Sub and does not match, a difference in case does not match either, and the
// empty string stands for the top.
TEST(Placeholders, EntryInDirectoryComparesTheWholeParent) {
  core::LocalItem item;
  item.relative_path = "Docs\\Sub\\a.txt";
  EXPECT_TRUE(entry_in_directory("Docs\\Sub", item));
  EXPECT_FALSE(entry_in_directory("Docs", item));
  EXPECT_FALSE(entry_in_directory("docs\\sub", item));
  item.relative_path = "top.txt";
  EXPECT_TRUE(entry_in_directory("", item));
}

// Items, names and ids belong together by index, so the three lists must have the same order and
// length. The folder's recorded size of 99 is dropped and 0 given instead, while the file keeps
// its 4096.
TEST(Placeholders, InfosCarryIdentitySizeAndKind) {
  core::LocalItem folder, file;
  folder.is_folder = true;
  folder.size = 99;
  file.size = 4096;
  std::vector<const core::LocalItem*> items{&folder, &file};
  std::vector<std::string> names{"F", "f.bin"}, ids{"id-folder", "id-file"};
  auto infos = fill_placeholder_infos(items, names, ids);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].file_attributes, 0x10u);
  EXPECT_EQ(infos[0].file_size, 0);
  EXPECT_EQ(infos[1].file_attributes, 0x80u);
  EXPECT_EQ(infos[1].file_size, 4096);
  EXPECT_EQ(infos[1].file_identity, "id-file");
  EXPECT_EQ(infos[1].flags, 6u);
}

}  // namespace
}  // namespace velmora::provider
