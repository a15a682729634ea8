// The placeholder refresh: ask the store for the items whose record changed since the last refresh found
// their entry in place (none on an unchanged drive), then per directory clear empty leftovers, make
// batches and count what the layer answered.
#include "drive/placeholders/src/provider/placeholders.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/os_error.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/db/shown_entries.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_decision.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::provider {

namespace {

constexpr const char* kTarget = "cfapi.placeholders";

// The last "\"-separated component; the whole text when there is none.
std::string entry_name(const std::string& relative_path) {
  auto at = relative_path.rfind('\\');
  if (at == std::string::npos || at + 1 == relative_path.size()) return relative_path;
  return relative_path.substr(at + 1);
}

std::string_view parent_key_view(std::string_view relative_path) {
  auto at = relative_path.rfind('\\');
  return at == std::string_view::npos ? std::string_view() : relative_path.substr(0, at);
}

std::string parent_key(const std::string& relative_path) { return std::string(parent_key_view(relative_path)); }

std::filesystem::path join_relative(const std::filesystem::path& root, const std::string& relative_path) {
  std::string native = relative_path;
  for (char& c : native)
    if (c == '\\') c = '/';
  return root / native;
}

// Whether the entry at `path` (in the content folder) stands for the item: of its kind, and, while
// nothing here agreed on the item, carrying its mark. A file the user made at the name of a file made
// there is no placeholder of it: the scan keeps it as a conflicted copy, or the user removes it first,
// and the item must be examined again then.
bool stands_for_item(const std::filesystem::path& path, const core::LocalItem& item) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (item.is_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return item.has_agreed_state() || platform::read_attribute(path, platform::kIdentityAttribute) == item.id;
}

// Clears an empty user entry of the item's kind standing where its placeholder goes; anything with
// content stays, and so does one of the other kind: that entry replaced the item here, and the scan
// sends it before it deletes the item. Whether it was cleared. `path` is in the content folder, `shown`
// the same entry in the drive folder.
bool examine_existing_entry(const std::filesystem::path& path, const std::string& shown, bool is_folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != is_folder) return false;
  auto marks = platform::read_file_attributes(path, false);
  if (!marks.ok() || marks->placeholder) return false;
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) == 0) {
      append_provider_log("INFO", kTarget, "Removed empty pre-existing non-placeholder directory",
                          "path='" + shown + "'");
      return true;
    }
    append_provider_log("INFO", kTarget, "Preserved non-empty pre-existing directory; placeholder skip is benign",
                        "path='" + shown + "'");
    return false;
  }
  if (st.st_size != 0) {
    append_provider_log("INFO", kTarget, "Preserved non-empty user file; placeholder skip is benign",
                        "path='" + shown + "' size=" + std::to_string(st.st_size));
    return false;
  }
  if (::unlink(path.c_str()) == 0) {
    append_provider_log("INFO", kTarget, "Removed 0-byte pre-existing non-placeholder file", "path='" + shown + "'");
    return true;
  }
  append_provider_log("ERROR", kTarget, "Failed to remove 0-byte non-placeholder",
                      "path='" + shown + "' error=" + os_error_text(errno));
  return false;
}

// Whether an agreed file is listed with another version than the one both sides agreed on: changed there.
bool listed_since_agreed(const core::LocalItem& item) {
  if (item.is_folder || !core::agreed_on_a_version(item)) return false;
  return item.etag.empty() || item.synced_sha256.empty() ? item.size != item.synced_size
                                                         : item.etag != item.synced_sha256;
}

// An entry both sides had agreed on, made again as a placeholder, is still that item: the agreed state
// takes the new entry's stamp, so the scan knows it by its inode wherever the user moves it next. One
// changed there since (brought back in a folder the pull could not reach yet) shows the listed version,
// as the pull would have put it here: that version is agreed on, and a removal here is sent as such.
void agree_on_remade_entries(const core::DesktopCore& core, std::span<const core::LocalItem* const> remade) {
  auto root = core::open_local_drive_folder(core);
  if (!root) return;
  for (const auto* item : remade) {
    if (!item->has_agreed_state() || item->local_inode == core::kEntryGiven.inode) continue;
    auto place = core::open_local_item_place(*root, item->relative_path);
    if (!place.ok() || !*place) continue;
    const bool listed = listed_since_agreed(*item);
    if (auto stamp = core::read_local_stamp((*place)->parent, (*place)->name))
      (void)core::record_agreed_state(core.database, item->id, listed ? item->etag : item->synced_sha256,
                                      item->is_folder ? 0 : listed ? item->size : item->synced_size, *stamp);
  }
}

// The items among `items` whose entry is gone from its place while it stands elsewhere in the content
// folder, as an entry of its kind with the item's inode (agreed on, and born before that: a new entry may
// take a removed one's inode number) or mark (shown, not yet agreed on): moved here, and no scan has seen
// it yet (the cycle before a lost mount came back was refused). The scan sends that move; shown again
// where it was, the item would stand twice here and go up twice.
// One not agreed on is looked for only once read here (the read is what lists it again): a file just
// made there has no entry anywhere, and the folder is walked only when some item may have moved. The
// Trash and the relay folder are left out, as the scan leaves them.
std::unordered_set<std::string> moved_away_unseen(const std::filesystem::path& content,
                                                  std::span<const core::LocalItem* const> items) {
  std::unordered_map<uint64_t, const core::LocalItem*> by_inode;
  std::unordered_map<std::string, const core::LocalItem*> by_mark;
  for (const auto* item : items) {
    const bool agreed = item->has_agreed_state() && item->local_inode != core::kEntryGiven.inode;
    if (!agreed && (item->has_agreed_state() || item->local_state != core::LocalState::Hydrated)) continue;
    struct stat st {};
    if (::lstat(join_relative(content, item->relative_path).c_str(), &st) == 0 || errno != ENOENT) continue;
    if (agreed)
      by_inode.emplace(item->local_inode, item);
    else
      by_mark.emplace(item->id, item);
  }
  std::unordered_set<std::string> moved;
  if (by_inode.empty() && by_mark.empty()) return moved;
  constexpr int kMostDepth = 256;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(content, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it.depth() >= kMostDepth) it.disable_recursion_pending();
    // What went to the Trash is no move, and the scan takes nothing in the relay folder for an item.
    if (it.depth() == 0 && (it->path().filename() == core::kTrashFolderName ||
                            it->path().filename() == core::kRelayFolderName)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    const core::LocalItem* item = nullptr;
    if (auto found = by_inode.find(static_cast<uint64_t>(st.st_ino));
        found != by_inode.end() && !core::born_since_agreed(it->path(), found->second->local_ctime_ns)) {
      item = found->second;
    } else if (!by_mark.empty()) {
      if (auto mark = platform::read_attribute(it->path(), platform::kIdentityAttribute))
        if (auto found = by_mark.find(*mark); found != by_mark.end()) item = found->second;
    }
    if (item && (item->is_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) moved.insert(item->id);
  }
  return moved;
}

// The files among `items` this program sent as new since the last pull with the bytes the service
// lists, whose entry is not in place: sent from their stored path and gone from there (removed or moved
// here before any pull bound them: nothing changed there since, so the pull sends that deletion, and a
// copy moved here goes up from where it went), or sent from another path (renamed or moved there: the
// pull takes the file sent there, or the user's removal of it). Shown at that place before a pull ends,
// the file would come back, or stand twice. So would a file agreed on with a change here not sent yet
// (edited, or replaced by a folder) whose entry went since: removed here, and the scan sends that.
Result<std::unordered_set<std::string>> sent_and_gone_here(const core::DesktopCore& core,
                                                           const std::filesystem::path& root,
                                                           const std::filesystem::path& content,
                                                           std::span<const core::LocalItem* const> items) {
  std::unordered_set<std::string> gone_here;
  std::vector<const core::LocalItem*> gone;
  for (const auto* item : items) {
    // A stamp no entry matches, on an entry of its own: the change here is the entry's, not a placeholder's.
    const bool changed_here = item->has_agreed_state() && item->local_size < 0 && item->local_inode > core::kEntryGiven.inode;
    if (item->is_folder || (item->has_agreed_state() && !changed_here) || item->etag.empty()) continue;
    struct stat st {};
    if (::lstat(join_relative(content, item->relative_path).c_str(), &st) == 0 || errno != ENOENT) continue;
    if (!changed_here) {
      gone.push_back(item);
      continue;
    }
    const auto there = item->etag == item->synced_sha256 ? core::ServiceChange::Unchanged : core::ServiceChange::Edited;
    if (core::decide(core::LocalChange::Deleted, there) == core::SyncAction::SendDelete) gone_here.insert(item->id);
  }
  if (gone.empty()) return gone_here;
  std::unordered_map<std::string, std::string> sent;
  std::unordered_set<std::string> sent_digests;
  for (const auto& [path, payload] : VEL_TRY(core::list_unlisted_uploads(core.database))) {
    auto relative = core::stored_path_below(root, std::filesystem::path(path));
    if (auto digest = core::sent_payload_digest(payload); digest && !relative.empty()) {
      sent_digests.insert(*digest);
      sent[std::move(relative)] = std::move(*digest);
    }
  }
  for (const auto* item : gone) {
    auto own = sent.find(item->relative_path);
    if (own == sent.end()) {
      if (sent_digests.contains(item->etag)) gone_here.insert(item->id);
      continue;
    }
    const auto there = own->second == item->etag ? core::ServiceChange::Unchanged : core::ServiceChange::Edited;
    if (core::decide(core::LocalChange::Deleted, there) == core::SyncAction::SendDelete) gone_here.insert(item->id);
  }
  return gone_here;
}

}  // namespace

void record_kept_fetches(const core::DesktopCore& core, const std::filesystem::path& content) {
  auto fetching = core::list_fetching_file_paths(core.database);
  if (!fetching.ok()) return;
  for (const auto& [id, relative_path] : *fetching) {
    const auto path = join_relative(content, relative_path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto marks = platform::read_file_attributes(path, false);
    if (!marks.ok() || !marks->placeholder || platform::read_attribute(path, platform::kDehydratedAttribute)) continue;
    (void)core::mark_item_fetch_kept(core.database, id);
  }
}

void add_saturating(uint32_t& counter, uint64_t amount) {
  const uint64_t sum = static_cast<uint64_t>(counter) + amount;
  counter = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

bool entry_in_directory(const std::string& key, const core::LocalItem& item) {
  return parent_key(item.relative_path) == key;
}

std::vector<platform::PlaceholderCreateInfo> fill_placeholder_infos(std::span<const core::LocalItem* const> items,
                                                                    std::span<const std::string> names,
                                                                    std::span<const std::string> identities) {
  std::vector<platform::PlaceholderCreateInfo> infos(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& info = infos[i];
    info.relative_file_name = names[i];
    info.file_attributes = items[i]->is_folder ? platform::kFileAttributeDirectory : platform::kFileAttributeNormal;
    info.file_size = items[i]->is_folder ? 0 : items[i]->size;
    info.file_identity = identities[i];
    info.flags = platform::kPlaceholderMarkInSync | platform::kPlaceholderSupersede;
    info.result = 0;
  }
  return infos;
}

namespace {

// What keeps an item's entry from being shown where its record says: a change of its own waiting here
// (moved, renamed or removed before a stop; that change is sent instead), a rename sent while the store
// still has the old name (the next pull lists the new one; the rename carries only the name, so only
// the name counts), a new place listed that the pull has not followed yet (its entry stands where it
// was, and the next pull moves it; a file sent from here (new, or an edit or move that replaced an
// item), moved there since, stands where it went up from until a pull ends: one the push bound to its
// file there, and one listed with the bytes it went up with, before anything here agreed on it, at a
// path no send of those bytes went up from), or a name never shown.
class HeldBack {
 public:
  static Result<HeldBack> read(const core::DesktopCore& core) {
    HeldBack held;
    const auto waiting = VEL_TRY(core::list_waiting_job_keys(core.database));
    held.changed_.insert(waiting.item_ids.begin(), waiting.item_ids.end());
    for (auto& [id, path] : VEL_TRY(core::list_unlisted_renames(core.database)))
      held.renamed_[std::move(id)] = std::move(path);
    for (auto& [id, path] : VEL_TRY(core::list_unfollowed_paths(core.database))) held.unfollowed_.insert(std::move(id));
    for (auto& [path, payload] : VEL_TRY(core::list_unlisted_uploads(core.database))) {
      if (auto id = core::sent_payload_id(payload))
        held.sent_from_[std::move(*id)] = std::move(path);
      else if (auto digest = core::sent_payload_digest(payload))
        held.sent_bytes_from_[std::move(*digest)].insert(std::move(path));
    }
    for (auto& sent : VEL_TRY(core::list_unlisted_replacements(core.database)))
      if (auto digest = core::sent_payload_digest(sent.payload_json))
        held.sent_bytes_from_[std::move(*digest)].insert(std::move(sent.local_path));
    return held;
  }

  bool holds(const core::LocalItem& item) const {
    // By name only: a mark on the entry is read in the content folder, and only for items that changed.
    if (core::is_ignored_item_name(item.local_path.filename().string()) || changed_.contains(item.id) ||
        unfollowed_.contains(item.id))
      return true;
    auto bound = sent_from_.find(item.id);
    auto by_bytes = item.has_agreed_state() ? sent_bytes_from_.end() : sent_bytes_from_.find(item.etag);
    auto sent = renamed_.find(item.id);
    return (bound != sent_from_.end() && std::filesystem::path(bound->second) != item.local_path) ||
           (by_bytes != sent_bytes_from_.end() && !by_bytes->second.contains(item.local_path.string())) ||
           (sent != renamed_.end() && std::filesystem::path(sent->second).filename() != item.local_path.filename());
  }

  // Every id that may be held back; an entry found in place for one of them is forgotten, so the item
  // is examined again once it is listed again.
  std::vector<std::string> ids() const {
    std::vector<std::string> all(changed_.begin(), changed_.end());
    all.insert(all.end(), unfollowed_.begin(), unfollowed_.end());
    for (const auto& [id, path] : renamed_) all.push_back(id);
    for (const auto& [id, path] : sent_from_) all.push_back(id);
    return all;
  }

 private:
  std::unordered_set<std::string> changed_;
  std::unordered_map<std::string, std::string> renamed_;
  std::unordered_set<std::string> unfollowed_;
  // Sends bound to their file there, by that file's id, with the path each went up from.
  std::unordered_map<std::string, std::string> sent_from_;
  // The other sends, and the edits and moves sent, by the digest each went up with, with the paths
  // they went up from.
  std::unordered_map<std::string, std::unordered_set<std::string>> sent_bytes_from_;
};

}  // namespace

Result<std::vector<core::LocalItem>> list_placeholder_items(const core::DesktopCore& core) {
  auto items = VEL_TRY(core::list_local_items(core.database, core::local_drive_root(core)));
  const auto held = VEL_TRY(HeldBack::read(core));
  std::erase_if(items, [&](const core::LocalItem& item) { return held.holds(item); });
  return items;
}

void create_placeholders(platform::CloudFiles& layer, const std::filesystem::path& root,
                         const std::filesystem::path& content, std::span<const core::LocalItem* const> items,
                         PlaceholderStats& stats, const StopCheck& stopped) {
  // One group per directory, in the order the first entry of each comes: items come parents first, so a
  // folder's own batch runs before the batch of its entries.
  std::vector<std::pair<std::string, std::vector<const core::LocalItem*>>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (const auto* item : items) {
    auto key = parent_key(item->relative_path);
    auto [at, added] = group_of.try_emplace(key, groups.size());
    if (added) groups.emplace_back(std::move(key), std::vector<const core::LocalItem*>{});
    groups[at->second].second.push_back(item);
  }
  for (const auto& [key, all_entries] : groups) {
    const auto directory = key.empty() ? root : join_relative(root, key);
    // Examined where the sync reads them: a program that asks its own mount can hang on its own
    // threads once it is killed.
    const auto content_directory = key.empty() ? content : join_relative(content, key);
    const std::string shown_dir = directory.string();
    for (size_t from = 0; from < all_entries.size(); from += kPlaceholderBatchLimit) {
      const std::span<const core::LocalItem* const> entries(
          all_entries.data() + from, std::min(kPlaceholderBatchLimit, all_entries.size() - from));
      std::vector<std::string> names, identities;
      std::vector<bool> cleared;
      for (const auto* entry : entries) {
        // Checked per entry, so a quit never waits for a whole batch of examinations.
        if (stopped && stopped()) {
          stats.stopped = true;
          return;
        }
        names.push_back(entry_name(entry->relative_path));
        identities.push_back(entry->id);
        cleared.push_back(
            examine_existing_entry(content_directory / names.back(), (directory / names.back()).string(),
                                   entry->is_folder));
      }
      auto infos = fill_placeholder_infos(entries, names, identities);
      add_saturating(stats.attempted, entries.size());

      uint32_t processed = 0;
      const platform::HResult hr = layer.create_placeholders(directory, infos, 0, &processed);
      const size_t n = std::min<size_t>(entries.size(), processed);
      if (platform::hresult_failed(hr) && n == 0) {
        stats.batch_failures.push_back("dir='" + shown_dir + "' batch_size=" + std::to_string(entries.size()) +
                                       " entries_processed=" + std::to_string(processed) +
                                       " error='" + platform::hresult_text(hr) + "'");
        add_saturating(stats.failed, entries.size());
        continue;
      }
      if (n < entries.size()) {
        stats.batch_failures.push_back("dir='" + shown_dir + "' stopped after " + std::to_string(n) + " of " +
                                       std::to_string(entries.size()) + " entries error='" +
                                       platform::hresult_text(hr) + "'");
        add_saturating(stats.failed, entries.size() - n);
      }
      for (size_t i = 0; i < n; ++i) {
        const platform::HResult result = infos[i].result;
        const uint32_t win32 = static_cast<uint32_t>(result) & 0xFFFF;
        if (result == 0) {
          add_saturating(stats.created, 1);
          stats.made.push_back(entries[i]);
          stats.in_place.push_back(entries[i]);
          if (cleared[i] || listed_since_agreed(*entries[i])) stats.remade.push_back(entries[i]);
        } else if (win32 == 80 || win32 == 183) {
          add_saturating(stats.skipped, 1);
          // One that does not stand for it (a folder here where the service holds a file) goes aside
          // later, and the item must be examined again then.
          if (stands_for_item(content_directory / names[i], *entries[i])) stats.in_place.push_back(entries[i]);
        } else {
          add_saturating(stats.failed, 1);
          append_provider_log("ERROR", kTarget, "Placeholder entry failed",
                              "path='" + entries[i]->relative_path + "' error='" + platform::hresult_text(result) + "'");
        }
      }
    }
  }
}

Status refresh_placeholders(const ProviderRuntimeSlot& slot, const SyncRootConnection& connection,
                            const StopCheck& stopped) {
  auto runtime = slot.get();
  if (!runtime) return Error("CFAPI provider runtime is not initialized");
  const core::DesktopCore& core = *runtime->core;
  const auto root = core::local_drive_root(core);
  const auto content =
      core.with_state([](const core::CoreState& state) { return state.drive_content_folder; }).value_or(connection.root());
  // The one look at the folder itself: entries found in place in another folder (one made again since)
  // count for nothing.
  struct stat folder {};
  const uint64_t content_inode = ::lstat(content.c_str(), &folder) == 0 ? static_cast<uint64_t>(folder.st_ino) : 0;
  // The store answers which items changed. Items held back are forgotten, so they are examined again
  // when they come back; one whose record changed or went was forgotten by the store already.
  auto listed = core::list_unshown_items(core.database, root, content_inode, stopped);
  if (!listed && listed.error().message() == core::kItemListStoppedText) return Error(kRefreshStoppedText);
  auto changed = VEL_TRY(std::move(listed));
  const auto held = VEL_TRY(HeldBack::read(core));
  const auto forgotten = held.ids();
  std::erase_if(changed, [&](const core::LocalItem& item) { return held.holds(item); });
  if (changed.empty()) return core::record_shown_entries(core.database, content_inode, {}, forgotten);
  // An entry here marked as a system file is never shown, nor is anything below it. Read in the content
  // folder, never through the program's own mount. A stop here has recorded nothing yet.
  std::unordered_set<std::string_view> marked;
  for (const auto& item : changed) {
    if (stopped && stopped()) return Error(kRefreshStoppedText);
    auto marks = platform::read_file_attributes(join_relative(content, item.relative_path), false);
    if (marks.ok() && marks->system) marked.insert(item.relative_path);
  }
  // Only entries below the root through listed folders get placeholders (an ignored folder's entries
  // get none); folders come parents first, so one pass finds them.
  auto folders = VEL_TRY(core::list_local_folders(core.database, root));
  std::erase_if(folders, [&](const core::LocalItem& item) { return held.holds(item); });
  std::unordered_set<std::string_view> placed_folders{std::string_view()};
  for (const auto& item : folders)
    if (placed_folders.contains(parent_key_view(item.relative_path)) && !marked.contains(item.relative_path))
      placed_folders.insert(item.relative_path);
  std::vector<const core::LocalItem*> placed;
  placed.reserve(changed.size());
  for (const auto& item : changed)
    if (placed_folders.contains(parent_key_view(item.relative_path)) && !marked.contains(item.relative_path))
      placed.push_back(&item);
  if (const auto moved = moved_away_unseen(content, placed); !moved.empty())
    std::erase_if(placed, [&](const core::LocalItem* item) { return moved.contains(item->id); });
  if (const auto sent = VEL_TRY(sent_and_gone_here(core, root, content, placed)); !sent.empty())
    std::erase_if(placed, [&](const core::LocalItem* item) { return sent.contains(item->id); });
  if (placed.empty()) return core::record_shown_entries(core.database, content_inode, {}, forgotten);

  PlaceholderStats stats;
  create_placeholders(connection.layer(), connection.root(), content, placed, stats, stopped);
  if (!stats.stopped) agree_on_remade_entries(core, stats.remade);
  // A name given back (an edit kept aside as a conflicted copy) may still carry the mark of the content
  // it held: the new entry holds none, and a deletion there must remove it, never trash it as the user's.
  // The rows read above follow, so the shown record below matches the store.
  std::vector<std::string> made_ids;
  for (const auto* item : stats.made)
    if (item->local_state == core::LocalState::Hydrated) made_ids.push_back(item->id);
  VEL_CHECK(core::mark_items_shown_as_placeholders(core.database, made_ids));
  if (!made_ids.empty()) {
    const std::unordered_set<std::string_view> made(made_ids.begin(), made_ids.end());
    for (auto& item : changed)
      if (made.contains(item.id)) item.local_state = core::LocalState::Placeholder;
  }
  // Each entry's row stands on its own: a stop part-way keeps those written, and the next refresh
  // examines the rest again.
  if (content_inode != 0) {
    auto recorded = core::record_shown_entries(core.database, content_inode, stats.in_place, forgotten, stopped);
    if (!recorded && recorded.error().message() == core::kShownEntriesStoppedText) stats.stopped = true;
  }
  append_provider_log("INFO", kTarget, "Materialized placeholders",
                      "attempted=" + std::to_string(stats.attempted) + " created=" + std::to_string(stats.created) +
                          " skipped=" + std::to_string(stats.skipped) + " failed=" + std::to_string(stats.failed) +
                          " batch_failures=" + std::to_string(stats.batch_failures.size()));
  for (const auto& failure : stats.batch_failures) append_provider_log("ERROR", kTarget, "Placeholder batch failed", failure);
  if (stats.stopped) return Error(kRefreshStoppedText);
  return ok_status();
}

}  // namespace velmora::provider

