// Queries over the table `items`: the drive's files and folders as the drive service reports them, their
// local hydration and relay sync states, and reads back as `LocalItem` records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bulk_memory.h"
#include "base/result.h"
#include "base/text_arena.h"
#include "core/src/db/drive_items.h"
#include "core/src/db/core_database.h"

namespace velmora::core {

// Hydration state of an item, stored as text.
enum class LocalState { Placeholder = 0, Hydrated = 1, Syncing = 2, Error = 3 };

const char* local_state_text(LocalState state);
// Exact text; anything other than "hydrated", "syncing" or "error" reads as placeholder.
LocalState parse_local_state(std::string_view text);

struct LocalStamp;

struct LocalItem {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string relative_path;            // segments joined by "\"
  std::filesystem::path local_path;     // root folder joined with relative_path
  int64_t size = 0;
  std::string mime_type;
  std::string etag;
  bool is_folder = false;
  bool pinned = false;                  // pin_state is exactly "pinned"
  LocalState local_state = LocalState::Placeholder;
  bool deleted = false;
  std::string default_key;
  std::string storage_tier;
  std::string local_sync_state;
  // The last state both sides agreed on: the service's digest and size, and the local entry's size,
  // modification time, inode and change time at that moment. No inode: never agreed (nothing of it is
  // here yet).
  std::string synced_sha256;
  int64_t synced_size = -1;
  int64_t local_size = -1;
  int64_t local_mtime_ns = 0;
  uint64_t local_inode = 0;
  int64_t local_ctime_ns = 0;

  bool has_agreed_state() const { return local_inode != 0; }
  LocalStamp agreed_stamp() const;
  bool operator==(const LocalItem&) const = default;
};

// (id, relative_path) of one live item.
using ItemPath = std::pair<std::string, std::string>;

Status delete_item(const CoreDatabase& database, std::string_view id);
// Writes every record in order under one database lock; stops at the first failure, keeping the
// records written before it.
Status upsert_file_item(const CoreDatabase& database, std::span<const KossamFile> files);
Status upsert_folder_item(const CoreDatabase& database, std::span<const KossamFolder> folders);
Status update_item_local_state(const CoreDatabase& database, std::string_view id, LocalState state);
// The entry's bytes dropped for the listed version: a placeholder again, save that a failed fetch keeps
// its mark, as the entry holds none of the file either way and the status counts it until a fetch works.
Status mark_item_content_dropped(const CoreDatabase& database, std::string_view id);
// A fetch the layer kept whose word never reached the store (the program died between): fetched, unless
// the state moved on since.
Status mark_item_fetch_kept(const CoreDatabase& database, std::string_view id);
// Entries made anew as placeholders hold none of the file, whatever the entry they replaced held: a
// "hydrated" mark left from that one goes, in one commit for the whole list.
Status mark_items_shown_as_placeholders(const CoreDatabase& database, std::span<const std::string> ids);
Status update_item_local_sync_state(const CoreDatabase& database, std::string_view id, std::string_view state);

// What the local entry looked like when both sides agreed on an item. The change time moves with any
// write, also one that puts size and modification time back as they were.
struct LocalStamp {
  int64_t size = -1;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  int64_t ctime_ns = 0;
  bool operator==(const LocalStamp&) const = default;
};
inline LocalStamp LocalItem::agreed_stamp() const { return {local_size, local_mtime_ns, local_inode, local_ctime_ns}; }
// An agreed item whose local entry was given up (kept as a conflicted copy): the pull brings the
// service's version back to its name. No file has inode 1.
inline constexpr LocalStamp kEntryGiven{-1, 0, 1};
// Whether a live file's entry here changed since the version both sides agreed on was sent from it (a
// size of -1 on its own inode: a stamp that never matches, so the next scan sends it).
Result<bool> has_unsent_local_change(const CoreDatabase& database);
// Records the agreed state of one item: the service's digest and size and the local stamp.
Status record_agreed_state(const CoreDatabase& database, std::string_view id, std::string_view sha256, int64_t size,
                           const LocalStamp& stamp);
// The same for many items under one commit, in order; stops at the first failure, keeping the records
// written before it.
struct AgreedRecord {
  std::string id;
  std::string sha256;
  int64_t size = -1;
  LocalStamp stamp;
  // The item's row as it was read (ScanItem::row), so the write needs no look-up by id; 0 when unknown.
  int64_t row = 0;
};
Status record_agreed_states(const CoreDatabase& database, std::span<const AgreedRecord> records);
// Marks an item the service no longer holds because a replacement was sent for it: it leaves the live
// items but keeps its agreed state until the pull lists what replaced it.
Status retire_item(const CoreDatabase& database, std::string_view id);
// Retired items with their agreed state (their inodes stand for entries already sent).
Result<std::vector<LocalItem>> list_retired_items(const CoreDatabase& database, const std::filesystem::path& root);

// Live items with a computed path, shortest path first, so a folder precedes its contents.
Result<std::vector<LocalItem>> list_local_items(const CoreDatabase& database, const std::filesystem::path& root);
// The same, only the folders.
Result<std::vector<LocalItem>> list_local_folders(const CoreDatabase& database, const std::filesystem::path& root);
// The same, only those with no entry found in place in the content folder `content_inode` since their
// record last changed (see shown_entries.h): the store answers, so an unchanged drive costs no row here.
// `stopped` is asked after every kItemsPerStopCheck rows; once it says so the list ends with
// kItemListStoppedText.
inline constexpr size_t kItemsPerStopCheck = 256;
inline constexpr const char* kItemListStoppedText = "reading the items was stopped";
Result<std::vector<LocalItem>> list_unshown_items(const CoreDatabase& database, const std::filesystem::path& root,
                                                  uint64_t content_inode, const std::function<bool()>& stopped = {});

// Where a live item stands and what it was listed with: what the pull compares a new listing with.
struct ItemListing {
  std::string id;
  std::string relative_path;
  std::string etag;
  int64_t size = 0;
  bool is_folder = false;
  std::string unfollowed_etag;  // see list_unfollowed_etags
};
// The live items of list_local_items, in the table's order, without the columns the pull never compares.
Result<std::vector<ItemListing>> list_item_listings(const CoreDatabase& database);
// Files nothing agreed on yet whose listing changed in a pull that stopped before it followed, with the
// version their entry here was shown with; cleared once a pull has followed, for those something here
// has agreed on since. The others' entry still shows that version (its drop refused, or left by the pull
// to a job of its own that waits): the next pull meets them as listed anew.
Result<std::vector<std::pair<std::string, std::string>>> list_unfollowed_etags(const CoreDatabase& database);
Status clear_unfollowed_etags(const CoreDatabase& database);

// What the pull needs of a live item to tell whether a listed file asks for any work here at all.
struct ItemAgreement {
  std::string id;
  std::string relative_path;
  std::string synced_sha256;
  int64_t synced_size = -1;
  bool is_folder = false;
  bool agreed = false;  // as LocalItem::has_agreed_state
};
// Every live item (as read_item finds them), in the table's order, in one pass.
Result<std::vector<ItemAgreement>> list_item_agreements(const CoreDatabase& database);

// What the local change scan compares of one live item. Its texts lie back to back in the list's arena,
// so a record stays small: a large drive's list is read in few pages.
class ScanItem {
 public:
  std::string_view id() const { return text(kId); }
  std::optional<std::string_view> parent_id() const {
    return has_parent_ ? std::optional<std::string_view>(text(kParentId)) : std::nullopt;
  }
  std::string_view name() const { return text(kName); }
  std::string_view relative_path() const { return text(kRelativePath); }
  std::string_view etag() const { return text(kEtag); }
  std::string_view synced_sha256() const { return text(kSyncedSha256); }
  bool has_agreed_state() const { return local_inode != 0; }
  LocalStamp agreed_stamp() const { return {local_size, local_mtime_ns, local_inode, local_ctime_ns}; }

  int64_t size = 0;
  int64_t synced_size = -1;
  int64_t local_size = -1;
  int64_t local_mtime_ns = 0;
  uint64_t local_inode = 0;
  int64_t local_ctime_ns = 0;
  int64_t row = 0;  // the table's rowid
  bool is_folder = false;

  enum Text { kId, kParentId, kName, kRelativePath, kEtag, kSyncedSha256, kTextCount };
  // Keeps the texts (in Text order; no parent id when `has_parent` is unset) in `arena`.
  void keep_texts(TextArena& arena, const std::string_view (&texts)[kTextCount], bool has_parent);

 private:
  std::string_view text(int which) const {
    size_t offset = 0;
    for (int i = 0; i < which; ++i) offset += lengths_[i];
    return {texts_ + offset, lengths_[which]};
  }

  const char* texts_ = nullptr;
  uint32_t lengths_[kTextCount] = {};
  bool has_parent_ = false;
};
struct ScanItemList {
  std::vector<ScanItem, BulkAllocator<ScanItem>> items;  // the rows of list_local_items, in the table's order
  std::vector<LocalItem> retired;                         // the rows of list_retired_items
  TextArena texts;
};
// The live items list_local_items gives and the retired ones list_retired_items gives, read in one pass
// over the table for a scan of the whole drive: no allocation per live row and no order. A live row's
// columns the scan uses (and every column of a retired row) are checked as strictly, and fail with the
// same contexts; a live row's other columns are not read. A live item the pull has not followed here yet
// carries the path its entry stands at (its unfollowed path).
Result<ScanItemList> list_scan_items(const CoreDatabase& database, const std::filesystem::path& root);
// The local path of a stored relative path ("\"-joined) below `root`.
std::filesystem::path local_path_of(const std::filesystem::path& root, std::string_view relative_path);
Result<std::optional<LocalItem>> read_item(const CoreDatabase& database, const std::filesystem::path& root,
                                           std::string_view id);
// read_item for each id, in order, in one read transaction: a look-up by index each, without a
// transaction of its own.
Result<std::vector<std::optional<LocalItem>>> read_items(const CoreDatabase& database, const std::filesystem::path& root,
                                                         std::span<const std::string_view> ids);
// The path is normalised first, then compared exactly (case-sensitive).
Result<std::optional<LocalItem>> read_item_by_path(const CoreDatabase& database, const std::filesystem::path& root,
                                                   std::string_view relative_path);
Result<std::vector<ItemPath>> list_active_file_paths(const CoreDatabase& database);
Result<std::vector<ItemPath>> list_active_folder_paths(const CoreDatabase& database);
// Live files whose last fetch failed (their state "error"), by path.
Result<std::vector<ItemPath>> list_unfetched_file_paths(const CoreDatabase& database);
// Live files whose fetch was under way (their state "syncing"), by path.
Result<std::vector<ItemPath>> list_fetching_file_paths(const CoreDatabase& database);

// "/" becomes "\", empty, "." and ".." segments are dropped (".." is not resolved), the rest joined by "\".
std::string normalize_relative_path(std::string_view text);

}  // namespace velmora::core
