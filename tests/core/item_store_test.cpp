// The drive item store against a real database: upsert effects, read rules, path lookups and failures.
#include "core/src/db/item_store.h"

#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "tests/core/store_test_db.h"

namespace velmora::core {
namespace {

using testing::StoreTestDb;

// Stored paths are relative and use backslashes, while local paths are built under this root with
// the platform's separators: a row holding Work\r.pdf is expected back as kRoot / "Work" /
// "r.pdf".
const std::filesystem::path kRoot = "/home/user/Kossam";

// Storage tier and sync state are left at the record's own defaults, which the store writes as
// "cloud" and "none". The digest given here ends up in the etag column. The expected rows below
// spell out 1234, application/pdf and abc123, so a change to these values has to be made there
// too.
KossamFile file(std::string id, std::optional<std::string> folder, std::string name) {
  KossamFile f;
  f.id = std::move(id);
  f.folder_id = std::move(folder);
  f.display_name = std::move(name);
  f.size_bytes = 1234;
  f.mime_type = "application/pdf";
  f.sha256 = "abc123";
  return f;
}

// The key is built before the id is moved into the folder. Inside the braces it would be read
// after the move, as braced initialisers run left to right, and could come out as a bare "key-".
KossamFolder folder(std::string id, std::optional<std::string> parent, std::string name) {
  std::string key = "key-" + id;
  return KossamFolder{std::move(id), std::move(parent), std::move(name), std::move(key)};
}

// The expected row strings follow this column order, with | between values and <null> for SQL
// NULL, so adding or moving a column shifts each of them. The trailing space lets a WHERE clause
// be appended directly.
constexpr const char* kAllColumns =
    "SELECT id, parent_id, name, relative_path, size, mime_type, etag, created_at, modified_at, is_folder, "
    "pin_state, local_state, last_remote_version, default_key, storage_tier, local_sync_state, deleted FROM items ";

class ItemStore : public ::testing::Test {
 protected:
  // Members are built top to bottom and destroyed in reverse, so the clock outlives the ScopedTime
  // holding its address, and both are in place before the database is set up. Row times come from
  // this clock, which is why a first upsert is expected to show 1700000000 in both time columns.
  ManualClock clock_ = ManualClock::at_unix_seconds(1'700'000'000);
  ScopedTime time_{&clock_};
  StoreTestDb store_;
  const CoreDatabase& db() { return store_.db(); }
};

// A file upsert writes two kinds of column. Those that come from the record are replaced on each
// listing, while path, pin state, local state and creation time belong to this side and must
// survive an update.
TEST_F(ItemStore, FileFirstSeenThenUpdatedKeepsLocalColumns) {
  KossamFile f = file("f1", std::nullopt, "report.pdf");
  f.storage_tier = "nembra_relay";
  ASSERT_TRUE(upsert_file_item(db(), std::vector{f}).ok());
  EXPECT_EQ(store_.value(std::string(kAllColumns) + "WHERE id = 'f1'"),
            "f1|<null>|report.pdf||1234|application/pdf|abc123|1700000000|1700000000|0|online_only|placeholder|"
            "abc123||nembra_relay|none|0");

  // Sets the local columns to values an insert would not give, so an upsert that reset them to
  // online_only, placeholder or an empty path would show up below.
  store_.exec("UPDATE items SET relative_path = 'Work\\report.pdf', pin_state = 'pinned', local_state = 'hydrated'");
  // Moving the clock by 500 seconds separates the two times: created_at must stay at 1700000000
  // while modified_at becomes 1700000500.
  clock_.set_unix_seconds(1'700'000'500);
  KossamFile changed = file("f1", "folder-9", "renamed.pdf");
  changed.size_bytes = 99;
  changed.mime_type = "text/plain";
  changed.sha256 = "def456";
  changed.local_sync_state = "synced";
  ASSERT_TRUE(upsert_file_item(db(), std::vector{changed}).ok());
  // The tier goes from nembra_relay back to cloud because the second record carries the default:
  // it is taken from the listing and not kept. The new digest lands in both etag and
  // last_remote_version.
  EXPECT_EQ(store_.value(std::string(kAllColumns) + "WHERE id = 'f1'"),
            "f1|folder-9|renamed.pdf|Work\\report.pdf|99|text/plain|def456|1700000000|1700000500|0|pinned|hydrated|"
            "def456||cloud|synced|0");
}

// A new folder row gets size 0, the type inode/directory and no etag. Unlike a file update, a
// folder update leaves the storage tier alone, which the odd value 'x' set by hand below makes
// visible.
TEST_F(ItemStore, FolderFirstSeenThenUpdatedKeepsEverythingButNameParentTimeAndKey) {
  ASSERT_TRUE(upsert_folder_item(db(), std::vector{folder("d1", std::nullopt, "Work")}).ok());
  EXPECT_EQ(store_.value(std::string(kAllColumns) + "WHERE id = 'd1'"),
            "d1|<null>|Work||0|inode/directory||1700000000|1700000000|1|online_only|placeholder||key-d1|cloud|none|0");

  store_.exec("UPDATE items SET relative_path = 'Work', local_state = 'error', storage_tier = 'x'");
  clock_.set_unix_seconds(1'700'000'100);
  KossamFolder moved{"d1", "d0", "Job", ""};
  ASSERT_TRUE(upsert_folder_item(db(), std::vector{moved}).ok());
  EXPECT_EQ(store_.value(std::string(kAllColumns) + "WHERE id = 'd1'"),
            "d1|d0|Job|Work|0|inode/directory||1700000000|1700000100|1|online_only|error|||x|none|0");
}

// Files and folders share one table and one id space, so an upsert of the other kind takes over
// the existing row. It flips is_folder and writes its own columns, leaving the rest: row a keeps
// key-a as a file, and row b keeps its size, type, etag, tier and sync state as a folder.
TEST_F(ItemStore, KindChangesKeepTheOtherKindsColumns) {
  ASSERT_TRUE(upsert_folder_item(db(), std::vector{folder("a", std::nullopt, "A")}).ok());
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("a", std::nullopt, "A.pdf")}).ok());
  EXPECT_EQ(store_.value("SELECT is_folder, name, size, mime_type, etag, default_key FROM items WHERE id = 'a'"),
            "0|A.pdf|1234|application/pdf|abc123|key-a");

  KossamFile relay = file("b", std::nullopt, "b.bin");
  relay.storage_tier = "nembra_relay";
  relay.local_sync_state = "failed";
  ASSERT_TRUE(upsert_file_item(db(), std::vector{relay}).ok());
  ASSERT_TRUE(upsert_folder_item(db(), std::vector{folder("b", "p", "B")}).ok());
  EXPECT_EQ(store_.value("SELECT is_folder, name, parent_id, size, mime_type, etag, storage_tier, local_sync_state, "
                         "default_key FROM items WHERE id = 'b'"),
            "1|B|p|1234|application/pdf|abc123|nembra_relay|failed|key-b");
}

// A file nothing agreed on yet keeps the version its entry was shown with through listings that change
// it (the first one, over stops), forgets it when listed with it again or once cleared after something
// here agreed on it (the clearing keeps it while nothing has); an agreed file has its agreed digest instead
// and keeps none.
TEST_F(ItemStore, AFileNothingAgreedOnKeepsTheVersionItWasShownWithUntilCleared) {
  // A failed ASSERT returns from this lambda and not from the test, so the steps after a failed
  // listing still run.
  const auto listed = [&](const char* id, const char* sha256) {
    KossamFile f = file(id, std::nullopt, std::string(id) + ".txt");
    f.sha256 = sha256;
    ASSERT_TRUE(upsert_file_item(db(), std::vector{f}).ok());
  };
  // ASSERT macros need a void function, so this lambda checks with EXPECT and falls back to an
  // empty map. Collecting into a map also makes the comparison independent of row order.
  const auto unfollowed = [&] {
    auto rows = list_unfollowed_etags(db());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? std::map<std::string, std::string>(rows->begin(), rows->end())
                     : std::map<std::string, std::string>();
  };
  using Versions = std::map<std::string, std::string>;
  listed("u", "v0");
  listed("a", "v0");
  // Row a gets an agreed digest and an inode, while u stays without either. The same change of
  // version must then be remembered for u and not for a.
  store_.exec("UPDATE items SET synced_sha256 = 'v0', local_inode = 7 WHERE id = 'a'");
  EXPECT_EQ(unfollowed(), Versions{});
  listed("u", "v1");
  listed("a", "v1");
  EXPECT_EQ(unfollowed(), (Versions{{"u", "v0"}}));
  // A second change does not move the remembered version: it stays v0, the one first shown, and
  // does not become v1.
  listed("u", "v2");
  EXPECT_EQ(unfollowed(), (Versions{{"u", "v0"}}));
  listed("u", "v0");
  EXPECT_EQ(unfollowed(), Versions{});
  // Listing u with v0 again made v0 the current version and dropped the remembered one, so this
  // change to v3 starts afresh and remembers v0 once more.
  listed("u", "v3");
  listed("w", "v0");
  listed("w", "v1");
  listed("x", "v0");
  listed("x", "v1");
  EXPECT_EQ(unfollowed(), (Versions{{"u", "v0"}, {"w", "v0"}, {"x", "v0"}}));
  // Of the three remembered rows w alone gets an agreed state, so the clearing may drop just w; u
  // and x have to come through it. Once they are given one as well, the next clearing empties the
  // list.
  store_.exec("UPDATE items SET synced_sha256 = 'v1', local_inode = 8 WHERE id = 'w'");
  ASSERT_TRUE(clear_unfollowed_etags(db()).ok());
  EXPECT_EQ(unfollowed(), (Versions{{"u", "v0"}, {"x", "v0"}}));
  store_.exec("UPDATE items SET synced_sha256 = 'v3', local_inode = 9 WHERE id = 'u'");
  store_.exec("UPDATE items SET synced_sha256 = 'v1', local_inode = 10 WHERE id = 'x'");
  ASSERT_TRUE(clear_unfollowed_etags(db()).ok());
  EXPECT_EQ(unfollowed(), Versions{});
}

// The deleted flag hides a row from single reads and lists without removing it. An upsert with the
// same id sets the flag back to 0 and does not touch relative_path, so the file returns at its old
// path without it being computed again.
TEST_F(ItemStore, DeletedRowIsInvisibleUntilAnUpsertRevivesIt) {
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("f", std::nullopt, "f.txt")}).ok());
  store_.exec("UPDATE items SET deleted = 1, relative_path = 'f.txt'");
  EXPECT_FALSE(read_item(db(), kRoot, "f")->has_value());
  EXPECT_FALSE(read_item_by_path(db(), kRoot, "f.txt")->has_value());
  EXPECT_TRUE(list_local_items(db(), kRoot)->empty());
  EXPECT_TRUE(list_active_file_paths(db())->empty());

  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("f", std::nullopt, "f.txt")}).ok());
  auto item = read_item(db(), kRoot, "f");
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_FALSE((*item)->deleted);
  EXPECT_EQ((*item)->local_path, kRoot / "f.txt");
}

TEST_F(ItemStore, ReadGivesEveryFieldOfTheRow) {
  KossamFile f = file("f", "d", "r.pdf");
  f.storage_tier = "nembra_relay";
  f.local_sync_state = "synced";
  ASSERT_TRUE(upsert_folder_item(db(), std::vector{folder("d", std::nullopt, "Work")}).ok());
  ASSERT_TRUE(upsert_file_item(db(), std::vector{f}).ok());
  // An upsert leaves relative_path empty, so the path has to be written by hand. Only the file
  // gets one; the folder stays without it for the check on local_path further down.
  store_.exec("UPDATE items SET relative_path = 'Work\\r.pdf' WHERE id = 'f'");

  auto item = read_item(db(), kRoot, "f");
  ASSERT_TRUE(item.ok() && item->has_value()) << (item.ok() ? "" : item.error().full());
  // The whole struct is compared, so each field is spelled out. Where no agreed state was
  // recorded, both synced_size and local_size read as -1, which keeps "unknown" apart from an
  // empty file of size 0, while the times and the inode read as 0.
  LocalItem expected{.id = "f",
                     .parent_id = "d",
                     .name = "r.pdf",
                     .relative_path = "Work\\r.pdf",
                     .local_path = kRoot / "Work" / "r.pdf",
                     .size = 1234,
                     .mime_type = "application/pdf",
                     .etag = "abc123",
                     .is_folder = false,
                     .pinned = false,
                     .local_state = LocalState::Placeholder,
                     .deleted = false,
                     .default_key = "",
                     .storage_tier = "nembra_relay",
                     .local_sync_state = "synced",
                     .synced_sha256 = "",
                     .synced_size = -1,
                     .local_size = -1,
                     .local_mtime_ns = 0,
                     .local_inode = 0,
                     .local_ctime_ns = 0};
  EXPECT_EQ(**item, expected);

  auto top = read_item(db(), kRoot, "d");
  ASSERT_TRUE(top.ok() && top->has_value());
  EXPECT_FALSE((*top)->parent_id.has_value());
  EXPECT_TRUE((*top)->is_folder);
  EXPECT_EQ((*top)->local_path, kRoot);  // path not computed yet: the root itself
  EXPECT_FALSE(read_item(db(), kRoot, "missing")->has_value());
}

// Matching is exact in case and spacing. A state text that is not recognised, such as "Hydrated",
// falls back to Placeholder instead of failing the read, and any pin text other than "pinned",
// even "pinned " with a trailing space, counts as not pinned.
TEST_F(ItemStore, StateAndPinTextsAreReadExactly) {
  struct Case {
    const char* local_state;
    const char* pin_state;
    LocalState state;
    bool pinned;
  } cases[] = {
      {"placeholder", "online_only", LocalState::Placeholder, false},
      {"hydrated", "pinned", LocalState::Hydrated, true},
      {"syncing", "Pinned", LocalState::Syncing, false},
      {"error", "pinned ", LocalState::Error, false},
      {"Hydrated", "", LocalState::Placeholder, false},
      {"whatever", "PINNED", LocalState::Placeholder, false},
  };
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("f", std::nullopt, "f")}).ok());
  for (const auto& c : cases) {
    store_.exec(std::string("UPDATE items SET local_state = '") + c.local_state + "', pin_state = '" + c.pin_state +
                "'");
    auto item = read_item(db(), kRoot, "f");
    ASSERT_TRUE(item.ok() && item->has_value());
    EXPECT_EQ((*item)->local_state, c.state) << c.local_state;
    EXPECT_EQ((*item)->pinned, c.pinned) << c.pin_state;
  }
}

TEST_F(ItemStore, LocalStateUpdatesWriteTheTextAndTheTime) {
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("f", std::nullopt, "f")}).ok());
  // Each round advances the clock by 7 seconds and must stamp the row, so four rounds give
  // 1700000000 + 28 = 1700000028. Placeholder comes last because the row starts in that state, and
  // the write would otherwise not be noticeable.
  for (LocalState s : {LocalState::Syncing, LocalState::Hydrated, LocalState::Error, LocalState::Placeholder}) {
    clock_.advance(std::chrono::seconds(7));
    ASSERT_TRUE(update_item_local_state(db(), "f", s).ok());
    EXPECT_EQ(store_.value("SELECT local_state FROM items"), local_state_text(s));
    EXPECT_EQ(read_item(db(), kRoot, "f")->value().local_state, s);
  }
  EXPECT_EQ(store_.value("SELECT modified_at FROM items"), "1700000028");

  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(update_item_local_sync_state(db(), "f", "synced").ok());
  EXPECT_EQ(store_.value("SELECT local_sync_state, modified_at, created_at FROM items"), "synced|1700000030|1700000000");

  // An id without a row is no error and changes nothing.
  const auto before = store_.rows(std::string(kAllColumns));
  EXPECT_TRUE(update_item_local_state(db(), "nope", LocalState::Hydrated).ok());
  EXPECT_TRUE(update_item_local_sync_state(db(), "nope", "failed").ok());
  EXPECT_TRUE(delete_item(db(), "nope").ok());
  EXPECT_EQ(store_.rows(std::string(kAllColumns)), before);

  // This removes the row itself: the count drops to 0, whereas setting the deleted column would
  // leave the row in the table.
  ASSERT_TRUE(delete_item(db(), "f").ok());
  EXPECT_EQ(store_.value("SELECT COUNT(*) FROM items"), "0");
}

TEST_F(ItemStore, ListsSkipUncomputedAndDeletedRowsAndOrderFoldersFirst) {
  ASSERT_TRUE(upsert_folder_item(db(), std::vector{folder("d", std::nullopt, "Work"), folder("e", "d", "Sub"),
                                                   folder("z", std::nullopt, "Gone")})
                  .ok());
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("f1", "d", "b.txt"), file("f2", "e", "a.txt"),
                                                 file("f3", std::nullopt, "new.txt"), file("f4", "d", "old.txt")})
                  .ok());
  EXPECT_TRUE(list_local_items(db(), kRoot)->empty());  // nothing computed yet

  // The ELSE branch leaves f3 with an empty path, which means not computed yet. Rows z and f4 do
  // get paths, so it is the deleted flag alone that keeps them out of the lists.
  store_.exec(
      "UPDATE items SET relative_path = CASE id WHEN 'd' THEN 'Work' WHEN 'e' THEN 'Work\\Sub' WHEN 'f1' THEN "
      "'Work\\b.txt' WHEN 'f2' THEN 'Work\\Sub\\a.txt' WHEN 'z' THEN 'Gone' WHEN 'f4' THEN 'Work\\a.txt' ELSE '' END;"
      "UPDATE items SET deleted = 1 WHERE id IN ('z', 'f4');");

  auto items = list_local_items(db(), kRoot);
  ASSERT_TRUE(items.ok()) << items.error().full();
  std::vector<std::string> order;
  for (const auto& i : *items) order.push_back(i.relative_path + "=" + i.local_path.string());
  // Folders come first although files were stored under them. Among the files, Work\b.txt precedes
  // Work\Sub\a.txt, which rules out sorting by name, where a.txt would lead, and by the path's
  // plain bytes, where the capital S sorts before b.
  EXPECT_EQ(order, (std::vector<std::string>{"Work=/home/user/Kossam/Work", "Work\\Sub=/home/user/Kossam/Work/Sub",
                                             "Work\\b.txt=/home/user/Kossam/Work/b.txt",
                                             "Work\\Sub\\a.txt=/home/user/Kossam/Work/Sub/a.txt"}));

  // The path lists are sorted before comparing, so the test does not depend on the order they come
  // in.
  auto as_set = [](std::vector<ItemPath> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(as_set(*list_active_file_paths(db())),
            (std::vector<ItemPath>{{"f1", "Work\\b.txt"}, {"f2", "Work\\Sub\\a.txt"}}));
  EXPECT_EQ(as_set(*list_active_folder_paths(db())), (std::vector<ItemPath>{{"d", "Work"}, {"e", "Work\\Sub"}}));
}

// The scan's lean list holds what the full list holds for each row, across arena blocks and past a block's size.
TEST_F(ItemStore, ScanListGivesEachLiveRowAsTheFullListReadsIt) {
  std::vector<KossamFolder> folders{folder("d", std::nullopt, "Work")};
  std::vector<KossamFile> files;
  // The volume is deliberate: 4000 names of at least 301 characters come to over a megabyte of
  // text, and the digest of f7 alone is 600,000 bytes. Parents alternate between none and d, so
  // both cases occur throughout.
  for (int n = 0; n < 4000; ++n) {
    files.push_back(file("f" + std::to_string(n), n % 2 ? std::optional<std::string>("d") : std::nullopt,
                         std::string(300, 'a' + n % 26) + std::to_string(n)));
    files.back().sha256 = n == 7 ? std::string(600'000, 'e') : "sha-" + std::to_string(n);
  }
  // A parent that is an empty string must stay distinct from no parent at all; both lists have to
  // keep the difference.
  files.push_back(file("empty-parent", "", "e.txt"));
  ASSERT_TRUE(upsert_folder_item(db(), folders).ok());
  ASSERT_TRUE(upsert_file_item(db(), files).ok());
  // Row f3 is left without a path and f5 is flagged deleted, so each stands for one reason to be
  // missing from both lists.
  store_.exec("UPDATE items SET relative_path = 'Work\\' || name WHERE id != 'f3';"
              "UPDATE items SET deleted = 1 WHERE id = 'f5'");
  ASSERT_TRUE(record_agreed_state(db(), "f9", "agreed", 12, LocalStamp{12, 345, 678, 901}).ok());
  // Both files are retired, but just f11 is then given an agreed state, so the retired list must
  // hold exactly one row.
  for (const char* id : {"f11", "f12"}) ASSERT_TRUE(retire_item(db(), id).ok());
  ASSERT_TRUE(record_agreed_state(db(), "f11", "sent", 3, LocalStamp{3, 4, 5}).ok());  // f12 has no inode

  auto full = list_local_items(db(), kRoot);
  auto lean = list_scan_items(db(), kRoot);
  ASSERT_TRUE(full.ok() && lean.ok());
  ASSERT_EQ(lean->items.size(), full->size());
  // The map points into the full list, which must stay unchanged while it is used. Equal sizes
  // together with a lookup by id show that both lists hold the same rows, without comparing their
  // order.
  std::map<std::string, const LocalItem*> by_id;
  for (const auto& item : *full) by_id[item.id] = &item;
  for (const auto& item : lean->items) {
    SCOPED_TRACE(std::string(item.id()));
    ASSERT_TRUE(by_id.contains(std::string(item.id())));
    const LocalItem& want = *by_id[std::string(item.id())];
    EXPECT_EQ(item.parent_id(), want.parent_id);
    EXPECT_EQ(item.name(), want.name);
    EXPECT_EQ(item.relative_path(), want.relative_path);
    // The lean item carries no local path; it is worked out from the root and the relative path
    // when needed, and must match what the full list stored.
    EXPECT_EQ(local_path_of(kRoot, item.relative_path()), want.local_path);
    EXPECT_EQ(item.etag(), want.etag);
    EXPECT_EQ(item.synced_sha256(), want.synced_sha256);
    EXPECT_EQ(item.size, want.size);
    EXPECT_EQ(item.is_folder, want.is_folder);
    EXPECT_EQ(item.synced_size, want.synced_size);
    EXPECT_EQ(item.agreed_stamp(), want.agreed_stamp());
    EXPECT_EQ(item.has_agreed_state(), want.has_agreed_state());
  }
  EXPECT_FALSE(by_id.contains("f3"));  // no path yet
  EXPECT_FALSE(by_id.contains("f5"));  // deleted
  EXPECT_EQ(by_id["f7"]->etag.size(), 600'000u);
  EXPECT_EQ(by_id["f9"]->agreed_stamp(), (LocalStamp{12, 345, 678, 901}));
  EXPECT_EQ(by_id["empty-parent"]->parent_id, std::optional<std::string>(""));
  EXPECT_FALSE(by_id.contains("f11"));

  auto retired = list_retired_items(db(), kRoot);
  ASSERT_TRUE(retired.ok());
  ASSERT_EQ(retired->size(), 1u);
  // The scan list brings the retired rows along in the same call, and they must equal what the
  // separate listing returns.
  EXPECT_EQ(lean->retired, *retired);
}

TEST_F(ItemStore, ScanListNamesTheListOfAnUnreadableRow) {
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("live", std::nullopt, "l"), file("gone", std::nullopt, "g")}).ok());
  store_.exec("UPDATE items SET relative_path = id");
  ASSERT_TRUE(retire_item(db(), "gone").ok());
  // The agreed state is what puts the retired row into the retired list. Without it the row would
  // not be read there, and the damage done to it below would go unnoticed.
  ASSERT_TRUE(record_agreed_state(db(), "gone", "s", 1, LocalStamp{1, 2, 3}).ok());
  ASSERT_TRUE(list_scan_items(db(), kRoot).ok());
  // Damages a column that is read for retired rows but not for live ones in a scan, so the error
  // has to name the retired list.
  store_.exec("UPDATE items SET mime_type = X'6869' WHERE id = 'gone'");
  EXPECT_EQ(list_scan_items(db(), kRoot).error().message(), "read retired items");
  // Repairs the type on both rows first, so the error that remains can come only from the live
  // row's etag.
  store_.exec("UPDATE items SET mime_type = 'm'; UPDATE items SET etag = X'6869' WHERE id = 'live'");
  EXPECT_EQ(list_scan_items(db(), kRoot).error().message(), "read local items");
}

// The query is cleaned up before the comparison, so slashes, doubled separators and trailing ones
// do not matter, but case does: "upper" misses the row Upper. Both "" and "/" become the empty
// path and find raw, whose path was not computed, so unlike the lists this lookup does not skip
// such rows.
TEST_F(ItemStore, LookupByPathNormalisesFirstAndComparesExactly) {
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("deep", std::nullopt, "d"), file("raw", std::nullopt, "r"),
                                                 file("up", std::nullopt, "u")})
                  .ok());
  store_.exec("UPDATE items SET relative_path = 'a\\b\\c\\d' WHERE id = 'deep';"
              "UPDATE items SET relative_path = 'Upper' WHERE id = 'up';");
  struct Case {
    const char* query;
    const char* found;  // nullptr: none
  } cases[] = {
      {"a/b//./c/../d", "deep"}, {"\\a\\b\\c\\d\\", "deep"}, {"a\\b\\c\\d", "deep"}, {"", "raw"},
      {"/", "raw"},              {"upper", nullptr},         {"Upper/", "up"},        {"a/b/c", nullptr},
  };
  for (const auto& c : cases) {
    auto item = read_item_by_path(db(), kRoot, c.query);
    ASSERT_TRUE(item.ok()) << c.query;
    if (c.found) {
      ASSERT_TRUE(item->has_value()) << c.query;
      EXPECT_EQ((*item)->id, c.found) << c.query;
    } else {
      EXPECT_FALSE(item->has_value()) << c.query;
    }
  }
}

// A ".." segment is dropped like "." and does not remove the one before it: a/b//./c/../d keeps c
// and gives a\b\c\d, and ..\..\x gives x. Segments such as "...", ".hidden" or a single space are
// ordinary names and stay.
TEST(NormalizeRelativePath, DropsEmptyDotAndDotDotSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b//./c/../d", "a\\b\\c\\d"}, {"", ""},           {"/", ""},         {"\\\\", ""},
      {"..\\..\\x", "x"},             {"./a/", "a"},       {"a\\b", "a\\b"},  {"...", "..."},
      {"a/.hidden/b", "a\\.hidden\\b"}, {"x\\ \\y", "x\\ \\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_relative_path(c.in), c.out) << c.in;
}

TEST_F(ItemStore, FailedRecordStopsTheListAndKeepsTheOnesBefore) {
  // The trigger makes the database refuse one id, giving a failure in the middle of a list.
  // Records are written in order and the list is not rolled back as a whole: a and b stay, c fails
  // and d is not tried.
  store_.exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON items WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'refused c'); "
      "END;");
  auto files = upsert_file_item(db(), std::vector{file("a", std::nullopt, "a"), file("b", std::nullopt, "b"),
                                                  file("c", std::nullopt, "c"), file("d", std::nullopt, "d")});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().full(), "upsert Kossam file c: refused c");
  EXPECT_EQ(store_.rows("SELECT id FROM items ORDER BY id"), (std::vector<std::string>{"a", "b"}));

  auto folders = upsert_folder_item(db(), std::vector{folder("x", std::nullopt, "x"), folder("c", std::nullopt, "c")});
  ASSERT_FALSE(folders.ok());
  // Here message() is the step alone, while full() appends the database's own text after a colon,
  // as in the file case above.
  EXPECT_EQ(folders.error().message(), "upsert Kossam folder c");
  EXPECT_EQ(store_.rows("SELECT id FROM items ORDER BY id"), (std::vector<std::string>{"a", "b", "x"}));

  // The connection is left usable: later writes commit.
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("e", std::nullopt, "e")}).ok());
  // Counts a, b and x from the two failed lists plus the new e.
  EXPECT_EQ(store_.value("SELECT COUNT(*) FROM items"), "4");
  EXPECT_TRUE(upsert_file_item(db(), std::vector<KossamFile>{}).ok());
}

TEST_F(ItemStore, UnreadableColumnsFailTheWholeRead) {
  ASSERT_TRUE(upsert_file_item(db(), std::vector{file("good", std::nullopt, "g"), file("bad", std::nullopt, "b")}).ok());
  store_.exec("UPDATE items SET relative_path = id");
  struct Case {
    // An assignment placed after SET for the row bad. SQLite lets a column hold a value of another
    // type when it cannot convert it, so 'abc' stays text and 1.5 stays real in the size column,
    // and the cast to TEXT does not check the bytes.
    const char* corruption;
    const char* why;
    bool scan_reads = true;  // the scan's list reads the column
  } cases[] = {
      {"size = 'abc'", "text in an integer column"},
      {"size = 1.5", "real in an integer column"},
      {"etag = X'6869'", "blob in a text column"},
      {"mime_type = CAST(X'FF' AS TEXT)", "text that is not UTF-8", false},
      {"is_folder = 'yes'", "text in the folder flag"},
      {"synced_sha256 = CAST(X'FF' AS TEXT)", "a digest that is not UTF-8"},
  };
  for (const auto& c : cases) {
    // Resets both rows before each case, so that the damage from the previous one cannot cause the
    // next failure.
    store_.exec("UPDATE items SET size = 1, etag = '', mime_type = 'm', is_folder = 0, synced_sha256 = ''");
    store_.exec(std::string("UPDATE items SET ") + c.corruption + " WHERE id = 'bad'");
    auto listed = list_local_items(db(), kRoot);
    ASSERT_FALSE(listed.ok()) << c.why;
    EXPECT_EQ(listed.error().message(), "read local items") << c.why;
    auto lean = list_scan_items(db(), kRoot);
    // The scan list does not read mime_type, so it succeeds in that one case while the full list
    // and the single read fail. One unreadable row fails a whole list instead of being skipped.
    ASSERT_EQ(lean.ok(), !c.scan_reads) << c.why;
    if (!lean.ok()) {
      EXPECT_EQ(lean.error().message(), "read local items") << c.why;
    }
    auto one = read_item(db(), kRoot, "bad");
    ASSERT_FALSE(one.ok()) << c.why;
    EXPECT_EQ(one.error().message(), "read local item") << c.why;
    EXPECT_TRUE(read_item(db(), kRoot, "good")->has_value()) << c.why;
  }
  // The path lists read only id and path: a path that is not UTF-8 breaks them.
  store_.exec("UPDATE items SET size = 1, etag = '', mime_type = 'm', is_folder = 0;"
              "UPDATE items SET relative_path = CAST(X'C3' AS TEXT) WHERE id = 'bad'");
  auto paths = list_active_file_paths(db());
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().message(), "read active file records");
  // The unreadable path in row bad does not fail a lookup that matches another row.
  auto by_path = read_item_by_path(db(), kRoot, "good");
  ASSERT_TRUE(by_path.ok());
  EXPECT_TRUE(by_path->has_value());
}

TEST_F(ItemStore, EveryOperationNamesItsStepWhenTheTableIsGone) {
  store_.exec("DROP TABLE items");
  // Each upsert needs one record to fail on, since an empty list succeeds without an error. The
  // record's id is also part of the expected message.
  const std::vector<KossamFile> files{file("f9", std::nullopt, "x")};
  const std::vector<KossamFolder> folders{folder("d9", std::nullopt, "x")};
  // The calls run while this array is being filled, after the table was dropped; the loop below
  // just inspects their outcomes.
  struct Case {
    Status outcome;
    const char* context;
  } cases[] = {
      {delete_item(db(), "i7"), "delete item i7 from metadata"},
      {upsert_file_item(db(), files), "upsert Kossam file f9"},
      {upsert_folder_item(db(), folders), "upsert Kossam folder d9"},
      {update_item_local_state(db(), "i", LocalState::Hydrated), "update item local state"},
      {update_item_local_sync_state(db(), "i", "synced"), "update item local sync state"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome.ok()) << c.context;
    EXPECT_EQ(c.outcome.error().full(), std::string(c.context) + ": no such table: items");
  }
  // The lists report a missing table under a "prepare" step, apart from the "read" step used for a
  // bad row, so the two failures can be told from each other. Single reads use the same "read
  // local item" text for both.
  EXPECT_EQ(list_local_items(db(), kRoot).error().full(), "prepare local item list: no such table: items");
  EXPECT_EQ(list_scan_items(db(), kRoot).error().full(), "prepare local item list: no such table: items");
  EXPECT_EQ(read_item(db(), kRoot, "i").error().full(), "read local item: no such table: items");
  EXPECT_EQ(read_item_by_path(db(), kRoot, "p").error().full(), "read local item by path: no such table: items");
  EXPECT_EQ(list_active_file_paths(db()).error().full(), "prepare active file records: no such table: items");
  EXPECT_EQ(list_active_folder_paths(db()).error().full(), "prepare active folder records: no such table: items");
}

}  // namespace
}  // namespace velmora::core
