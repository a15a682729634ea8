// The pull's ten steps; each awaits one request at a time and stops at the first failure that fails it.
#include "drive/sync/remote_pull.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/os_error.h"
#include "base/percent_encoding.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "drive/service_client/drive_session_registration.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/agreed_state.h"
#include "core/src/backend/sync_time_limits.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/sync/drive_requests.h"
#include "drive/sync/file_download.h"
#include "drive/sync/local_reconcile.h"
#include "drive/sync/sync_decision.h"
#include "drive/sync/upload_file.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::core {

namespace {

bool is_relay_folder_itself(std::string_view relative) { return equals_ascii_folded(relative, "nembra"); }

// Only the first segment is lowered: lowering never makes a "\\", so the rest cannot change the answer.
bool is_inside_relay_folder(std::string_view relative) {
  const size_t end = relative.find('\\');
  return end != std::string_view::npos && unicode_lower(relative.substr(0, end)) == "nembra";
}

bool in_relay_area(std::string_view relative) {
  return is_relay_folder_itself(relative) || is_inside_relay_folder(relative);
}

std::atomic<PullPoint> g_stop_point{PullPoint::None};

std::mutex g_before_drop_mutex;
std::function<void(std::string_view)> g_before_drop;

// A placeholder's content dropped for the service's new version, only while it is the entry `seen`.
Status drop_seen_content(const FolderHandle& folder, std::string_view name, int64_t size, const LocalStamp& seen) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_before_drop_mutex);
    hook = g_before_drop;
  }
  if (hook) hook(name);
  return drop_local_content(folder, name, size, seen);
}

// A quit or a sign-out stops the pull at the next of these points too, where any stop leaves it safe.
Status stop_point(PullPoint point) {
  if (g_stop_point.load() == point) return Error("Kossam pull stopped for a test");
  return sync_stop_status();
}

// A download's temporary file beside its target, removed unless it was renamed into place.
struct TempFile {
  const FolderHandle* folder = nullptr;
  std::string name;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && folder) folder->remove_file_quietly(name);
  }
};


Status relay_downloads(const DesktopCore& core, const DriveSession& session, const FolderHandle& root,
                       const std::vector<KossamFile>& files, uint32_t& not_here) {
  for (const auto& file : files) {
    if (file.storage_tier != kRelayStorageTier || file.local_sync_state == "synced") continue;
    auto item = VEL_TRY(read_item(core.database, root.path(), file.id));
    if (!item || item->is_folder) continue;
    if (!is_inside_relay_folder(item->relative_path)) continue;
    auto place = open_local_item_place(root, item->relative_path, kDriveFolderMode);
    if (place.ok() && !*place) continue;  // refused and logged
    VEL_CHECK(update_item_local_state(core.database, file.id, LocalState::Syncing));
    const bool downloaded =
        place.ok() && download_into_place(core, session, file.id, {file.size_bytes, file.sha256}, **place).ok();
    if (downloaded) {
      VEL_CHECK(update_item_local_state(core.database, file.id, LocalState::Hydrated));
      VEL_CHECK(update_item_local_sync_state(core.database, file.id, "synced"));
      (void)set_drive_file_local_sync(core, session, file.id, "synced");
    } else {
      ++not_here;
      (void)update_item_local_state(core.database, file.id, LocalState::Error);
      (void)update_item_local_sync_state(core.database, file.id, "failed");
      (void)set_drive_file_local_sync(core, session, file.id, "failed");
    }
  }
  return {};
}

}  // namespace

std::string stored_path_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string relative;
  for (const auto& part : path.lexically_relative(root))
    relative += (relative.empty() ? "" : "\\") + to_lossy_utf8(part.string());
  return relative.starts_with("..") ? std::string() : relative;
}

namespace {

// Whether a stored item stands for the entry at `relative` here: one listed at that path that nothing
// here agreed on yet (new there since the file was sent) does not. With `files_only`, nor does a folder.
Result<bool> stored_entry_at(const DesktopCore& core, const std::filesystem::path& root_path, const std::string& relative,
                             bool files_only = false) {
  auto stored = VEL_TRY(read_item_by_path(core.database, root_path, relative));
  return stored && stored->has_agreed_state() && !(files_only && stored->is_folder);
}

// A sent file still in its place here, as a regular file.
std::optional<LocalItemPlace> sent_file_place(const FolderHandle& root, const std::string& relative) {
  auto place = open_local_item_place(root, relative);
  struct stat st {};
  if (!place.ok() || !*place || !(*place)->parent.stat_entry((*place)->name, st) || !S_ISREG(st.st_mode))
    return std::nullopt;
  return std::move(**place);
}

// Files sent from here (path -> digest) grouped by digest, each group in the map's own order: a search
// for one listed file visits only the files sent with its bytes, never every file sent.
using SentByDigest =
    std::unordered_map<std::string_view, std::vector<const std::pair<const std::string, std::string>*>>;

SentByDigest group_by_digest(const std::unordered_map<std::string, std::string>& sent) {
  SentByDigest groups;
  for (const auto& entry : sent) groups[entry.second].push_back(&entry);
  return groups;
}

// The files in `sent` with `digest`, in the order the map gives them.
std::span<const std::pair<const std::string, std::string>* const> sent_with(const SentByDigest& sent,
                                                                             const std::string& digest) {
  auto group = sent.find(digest);
  if (group == sent.end()) return {};
  return group->second;
}

// Whether the file sent from `path` (at `relative`, with `digest`) is another item the service lists
// where it was sent, under its name and with its bytes: a rename or move here sent as a new file, whose
// own turn agrees on it later in the same pull. That item stands for it, never a sent file renamed or
// moved there.
Result<bool> listed_where_sent_as_another(const DesktopCore& core, const std::filesystem::path& root_path,
                                          const std::unordered_map<std::string, std::string>& sent_into,
                                          const std::string& path, const std::string& relative,
                                          const std::string& digest, const KossamFile& file) {
  auto into = sent_into.find(path);
  if (into == sent_into.end()) return false;
  auto stored = VEL_TRY(read_item_by_path(core.database, root_path, relative));
  return stored && !stored->is_folder && stored->id != file.id && stored->etag == digest &&
         stored->parent_id.value_or("") == into->second &&
         stored->name == to_lossy_utf8(std::filesystem::path(path).filename().string());
}

// The file sent from here (by path, with its digest) that stands for a listed file found nowhere at
// its path here: the same bytes under its name in the folder here that carries its folder's identity
// (the folder was renamed or moved there), or under another name in its own folder when no agreed item
// stands at that path (the file was renamed there).
Result<std::optional<LocalItemPlace>> sent_file_of(const DesktopCore& core, const FolderHandle& root,
                                                   const SentByDigest& sent,
                                                   const std::unordered_map<std::string, std::string>& sent_into,
                                                   const KossamFile& file) {
  if (file.sha256.empty()) return std::optional<LocalItemPlace>();
  const auto root_path = local_drive_root(core);
  const bool at_top = !file.folder_id || file.folder_id->empty();
  for (const auto* entry : sent_with(sent, file.sha256)) {
    const auto& [path, sha256] = *entry;
    if (sha256 != file.sha256) continue;
    const std::filesystem::path sent_path(path);
    const std::string relative = stored_path_below(root_path, sent_path);
    if (relative.empty()) continue;
    auto place = sent_file_place(root, relative);
    if (!place) continue;
    const bool in_its_folder =
        at_top ? relative.find('\\') == std::string::npos
               : platform::read_attribute_of(place->parent.fd(), platform::kIdentityAttribute) == *file.folder_id;
    if (!in_its_folder) continue;
    if (place->name != file.display_name && VEL_TRY(stored_entry_at(core, root_path, relative))) continue;
    if (VEL_TRY(listed_where_sent_as_another(core, root_path, sent_into, path, relative, sha256, file))) continue;
    return place;
  }
  return std::optional<LocalItemPlace>();
}

// The file sent from here with the listed file's digest, in a folder here other than the one the
// service now gives it: under the listed name at a path no agreed item stands at, or else under
// another name at a path no listed item stands at (moved and renamed there).
Result<std::optional<LocalItemPlace>> sent_file_moved_away(const DesktopCore& core, const FolderHandle& root,
                                                           const SentByDigest& sent,
                                                           const std::unordered_map<std::string, std::string>& sent_into,
                                                           const KossamFile& file, std::string_view item_path) {
  if (file.sha256.empty()) return std::optional<LocalItemPlace>();
  const auto root_path = local_drive_root(core);
  for (const bool same_name : {true, false}) {
    for (const auto* entry : sent_with(sent, file.sha256)) {
      const auto& [path, sha256] = *entry;
      const std::filesystem::path sent_path(path);
      if ((to_lossy_utf8(sent_path.filename().string()) == file.display_name) != same_name) continue;
      // Listed in the folder it was sent into: not moved there, whatever its path here.
      if (auto into = sent_into.find(path); into != sent_into.end() && into->second == file.folder_id.value_or(""))
        continue;
      const std::string relative = stored_path_below(root_path, sent_path);
      if (relative.empty() || relative == item_path || in_relay_area(relative)) continue;
      if (same_name ? VEL_TRY(stored_entry_at(core, root_path, relative)) ||
                          VEL_TRY(listed_where_sent_as_another(core, root_path, sent_into, path, relative, sha256, file))
                    : VEL_TRY(read_item_by_path(core.database, root_path, relative)).has_value())
        continue;
      if (auto place = sent_file_place(root, relative)) return place;
    }
  }
  return std::optional<LocalItemPlace>();
}

// A file sent from here (by path, with the listed file's digest) that no longer stands at its place
// here, at a path no agreed file stands at (or only another item renamed here onto it): the listed
// file is it, renamed or moved there, and before any pull listed it, it was moved or removed here (its
// folder gone counts too) or replaced by a folder.
Result<std::optional<LocalChange>> sent_file_gone_here(const DesktopCore& core, const FolderHandle& root,
                                                       const SentByDigest& sent,
                                                       const std::unordered_set<std::string>& went_aside,
                                                       const std::unordered_map<std::string, std::string>& replaced_at,
                                                       const KossamFile& file, std::string_view item_path) {
  if (file.sha256.empty()) return std::optional<LocalChange>();
  const auto root_path = local_drive_root(core);
  for (const auto* entry : sent_with(sent, file.sha256)) {
    const auto& [path, sha256] = *entry;
    if (sha256 != file.sha256) continue;
    const std::string relative = stored_path_below(root_path, std::filesystem::path(path));
    if (relative.empty() || relative == item_path || in_relay_area(relative)) continue;
    auto place = open_local_item_place(root, relative);
    struct stat st {};
    LocalChange change = LocalChange::Deleted;
    if (place.ok() && (!*place || (*place)->parent.stat_entry((*place)->name, st))) {
      if (!*place) continue;
      if (!S_ISDIR(st.st_mode)) {
        // A file here that another agreed item stored at that path marks as its own (renamed here onto
        // the name since) is that item, not the sent file; one agreed on with the sent bytes, or the one
        // the send replaced, may still be it.
        auto stored = VEL_TRY(read_item_by_path(core.database, root_path, relative));
        auto replaced = replaced_at.find(path);
        if (!stored || stored->is_folder || !stored->has_agreed_state() || stored->synced_sha256 == sha256 ||
            (replaced != replaced_at.end() && replaced->second == stored->id) ||
            read_local_identity((*place)->parent, (*place)->name) != stored->id)
          continue;
        return std::optional(change);
      }
      change = LocalChange::OtherKind;
    }
    // A folder stored there is the one the file replaced here (its deletion waiting, or made again
    // here before it was sent): it stands for no file, and the file is gone here all the same, unless
    // the push moved it aside here as a conflicted copy to make that folder again.
    if (VEL_TRY(stored_entry_at(core, root_path, relative, !went_aside.contains(path)))) continue;
    return std::optional(change);
  }
  return std::optional<LocalChange>();
}

// What the push sent since the last pull, and what it still waits to send.
struct UnlistedSends {
  std::unordered_set<std::string> waiting_items, waiting_paths;
  // Files sent since the last pull, by path, with the digest each was sent with.
  std::unordered_map<std::string, std::string> sent;
  // And the folder each was sent into, where the job kept it ("" for the top).
  std::unordered_map<std::string, std::string> sent_into;
  // Paths whose job sent nothing, other bytes holding the name there.
  std::unordered_set<std::string> unsent;
  // Paths whose sent file went aside under a conflicted name (its job's "sentAs").
  std::unordered_set<std::string> went_aside;
  // Every digest the service lists.
  std::unordered_set<std::string> listed_digests;
};

// Notes the folder a sent upload's job kept ("" for the top) under its path.
void note_sent_into(std::string_view payload_json, const std::string& path,
                    std::unordered_map<std::string, std::string>& sent_into) {
  if (auto folder = sent_payload_folder(payload_json)) sent_into[path] = std::move(*folder);
}

Result<UnlistedSends> read_unlisted_sends(const DesktopCore& core, const std::vector<KossamFile>& files) {
  UnlistedSends out;
  auto waiting = VEL_TRY(list_waiting_job_keys(core.database));
  out.waiting_items.insert(waiting.item_ids.begin(), waiting.item_ids.end());
  out.waiting_paths.insert(waiting.local_paths.begin(), waiting.local_paths.end());
  for (const auto& [path, payload] : VEL_TRY(list_unlisted_uploads(core.database))) {
    auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_object() && parsed.contains("sha256") && parsed["sha256"].is_string()) {
      out.sent[path] = parsed["sha256"].get<std::string>();
      note_sent_into(payload, path, out.sent_into);
      if (parsed.value("unsent", false)) out.unsent.insert(path);
      if (parsed.contains("sentAs")) out.went_aside.insert(path);
    }
  }
  for (const auto& file : files)
    if (!file.sha256.empty()) out.listed_digests.insert(file.sha256);
  return out;
}

// What waits here to be sent: a new file or folder, an edit or a move (by item, and by path below the
// drive folder). An edit here beats a deletion there: an item the service deleted that such a change
// stands for, or a folder holding one, stays here and is sent anew.
struct UnsentChanges {
  std::unordered_set<std::string> items;
  std::vector<std::string> paths;

  bool holds_something_below(std::string_view folder) const {
    const std::string prefix = std::string(folder) + "\\";
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return path.starts_with(prefix); });
  }
};

Result<UnsentChanges> read_unsent_changes(const DesktopCore& core) {
  UnsentChanges out;
  const auto root_path = local_drive_root(core);
  for (const auto& job : VEL_TRY(list_pending_mutations(core.database))) {
    if (job.type != MutationType::Upload && job.type != MutationType::CreateFolder) continue;
    if (job.item_id) out.items.insert(*job.item_id);
    std::string relative = stored_path_below(root_path, std::filesystem::path(job.local_path));
    if (!relative.empty()) out.paths.push_back(std::move(relative));
  }
  return out;
}

// The store lets go of an item deleted there whose entry here waits to be sent: the entry stays, without
// the item's mark, and the scan sends it as the new entry it now is.
Status let_go_of_item(const DesktopCore& core, const FolderHandle& root, std::string_view relative, std::string_view id) {
  if (auto place = open_local_item_place(root, relative); place.ok() && *place) {
    if (read_local_identity((*place)->parent, (*place)->name) == id) clear_local_identity((*place)->parent, (*place)->name);
  }
  return delete_item(core.database, id);
}

// A file made here at the name a listed file (with `incoming` bytes) takes there: kept as a conflicted
// copy, as the scan keeps one made here at the name of a listed file, so the name is free (true once
// it is). Not when it holds those bytes, a job of its own still waits to send it (its own upload done
// counts as none: the name was taken there, so nothing was sent), or the service holds its bytes
// anywhere (sent after all, and not copied again). `path` names it as the jobs do.
bool keep_as_conflicted_copy(const UnlistedSends& sends, const FolderHandle& parent, const std::string& name,
                             const std::string& path, const std::string& incoming) {
  auto own = sends.sent.find(path);
  auto local = UploadFile::open(parent, name);
  if (!local || incoming.empty() || local->sha256_hex() == incoming ||
      (sends.waiting_paths.contains(path) && own == sends.sent.end()) ||
      sends.listed_digests.contains(local->sha256_hex()) || (own != sends.sent.end() && own->second == incoming))
    return false;
  return keep_conflicted_copy(parent, name, name).ok();
}

Result<std::optional<LocalItemPlace>> followed_place(const DesktopCore& core, const FolderHandle& root,
                                                    std::string_view relative,
                                                    const std::unordered_map<std::string, const LocalItem*>& folders,
                                                    const std::unordered_set<std::string>& waiting_items);
// The folders of `relative` (and the folder itself when `itself`) that the service made and that were
// never here, made now, each marked as its item and agreed on at once. False when one of them cannot
// be: a folder that was here once and is gone, or one with a change of its own waiting.
Result<bool> make_service_folders(const DesktopCore& core, const FolderHandle& root, std::string_view relative,
                                  bool itself, const std::unordered_map<std::string, const LocalItem*>& folders,
                                  const std::unordered_set<std::string>& waiting_items);

// Each listed file compared with the last state both sides agreed on. A file made here is marked as
// the item the service lists at its path once their bytes agree. A file changed only on the service
// takes the new version: a placeholder drops its old content, other files are downloaded again. In a
// plain folder (no mount) every listed file is downloaded here, new ones too, and a placeholder left by
// the layer gives way to its bytes. `relisted`: files whose listing changed since the last pull
// (another digest or size), with the digest listed before ("" none). `not_here` counts the files whose
// bytes could not be brought here.
Status agree_local_files(const DesktopCore& core, const DriveSession& session, const FolderHandle& root,
                         const std::vector<KossamFile>& files, const UnlistedSends& sends,
                         const std::unordered_map<std::string, std::string>& relisted, uint32_t& not_here,
                         bool& kept_aside) {
  const auto& waiting_items = sends.waiting_items;
  const auto& sent = sends.sent;
  const auto& sent_into = sends.sent_into;
  // Edits and moves sent since the last pull, by path, with the digest each was sent with, and the
  // folder either kind was sent into.
  std::unordered_map<std::string, std::string> sent_replacements;
  // And the item each replaced, by path.
  std::unordered_map<std::string, std::string> replaced_at;
  auto sent_or_replaced_into = sent_into;
  for (const auto& sent_one : VEL_TRY(list_unlisted_replacements(core.database))) {
    auto parsed = nlohmann::json::parse(sent_one.payload_json, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("sha256") || !parsed["sha256"].is_string()) continue;
    sent_replacements[sent_one.local_path] = parsed["sha256"].get<std::string>();
    replaced_at[sent_one.local_path] = sent_one.item_id;
    note_sent_into(sent_one.payload_json, sent_one.local_path, sent_or_replaced_into);
  }
  // Either, for finding a sent file the service renamed or moved, or whose folder it renamed or moved.
  auto sent_or_replaced = sent;
  sent_or_replaced.insert(sent_replacements.begin(), sent_replacements.end());
  const SentByDigest sent_or_replaced_by_digest = group_by_digest(sent_or_replaced);
  std::unordered_set<std::string> listed_paths;
  // The stored folders by path, read once a sent file follows a move there into a folder not here.
  std::vector<LocalItem> listed_items;
  std::unordered_map<std::string, const LocalItem*> folder_items;
  bool folders_read = false;
  const auto stored_folders = [&]() -> Status {
    if (folders_read) return {};
    folders_read = true;
    listed_items = VEL_TRY(list_local_items(core.database, root.path()));
    for (const auto& stored : listed_items)
      if (stored.is_folder) folder_items.emplace(stored.relative_path, &stored);
    return {};
  };
  const bool plain = !drive_folder_mounted(core);
  // The listed file downloaded over what was seen at `at`, then agreed on; a failure leaves the earlier
  // copy for the next cycle and counts as not here.
  const auto bring_here = [&](const KossamFile& file, const LocalItemPlace& at,
                              const std::optional<LocalStamp>& seen) -> Status {
    VEL_CHECK(update_item_local_state(core.database, file.id, LocalState::Syncing));
    if (!download_into_place(core, session, file.id, ExpectedContent{file.size_bytes, file.sha256}, at, seen, &kept_aside)) {
      // Cut off by a stop: the earlier copy stands, and the next pull brings the file.
      VEL_CHECK(sync_stop_status());
      ++not_here;
      return update_item_local_state(core.database, file.id, LocalState::Error);
    }
    VEL_CHECK(update_item_local_state(core.database, file.id, LocalState::Hydrated));
    // Marked first: the stamp kept is the one the mark left (it moves the change time).
    mark_local_identity(at.parent, at.name, file.id);
    auto now = read_local_stamp(at.parent, at.name);
    if (!now) return {};
    std::string digest = file.sha256;
    if (digest.empty())
      if (auto local = UploadFile::open(at.parent, at.name)) digest = local->sha256_hex();
    VEL_CHECK(record_agreed_state(core.database, file.id, digest, file.size_bytes, *now));
    return stop_point(PullPoint::FileBrought);
  };
  struct stat ignored_stat {};
  // Jobs keep paths below the drive folder as the user sees it, which the mount serves from `root`.
  const auto jobs_root = local_drive_root(core);
  // Which listed files ask for nothing here, from one read of the live items: none stored, a folder, in
  // the relay area, waiting to be sent, or (under the mount) agreed on and the same there. Only an id's
  // first turn is judged so: a file listed twice may have changed its row in the first.
  std::vector<char> left_alone(files.size(), 0);
  std::unordered_set<std::string_view> judged;
  {
    const auto rows = VEL_TRY(list_item_agreements(core.database));
    std::unordered_map<std::string_view, const ItemAgreement*> by_id;
    by_id.reserve(rows.size());
    for (const auto& row : rows) by_id.emplace(row.id, &row);
    for (size_t index = 0; index < files.size(); ++index) {
      const KossamFile& file = files[index];
      if (!judged.insert(file.id).second) continue;
      auto found = by_id.find(file.id);
      if (found == by_id.end()) {
        left_alone[index] = 1;
        continue;
      }
      const ItemAgreement& row = *found->second;
      const bool changed_there =
          file.sha256.empty() ? file.size_bytes != row.synced_size : file.sha256 != row.synced_sha256;
      if (!(row.is_folder || in_relay_area(row.relative_path) || waiting_items.contains(file.id) ||
            (!plain && row.agreed && !changed_there)))
        continue;
      left_alone[index] = 1;
      // Only what was sent is looked up among the listed paths below.
      if (!sent_or_replaced.empty())
        listed_paths.insert(to_lossy_utf8(local_path_of(jobs_root, row.relative_path).string()));
    }
  }
  // The other stored items read ahead, a run of files at a time in one read transaction: a file's row
  // changes only in its own turn below, so one read ahead is still current then (a file listed twice is
  // read again at its second turn).
  constexpr size_t kReadAhead = 256;
  std::vector<size_t> to_read;
  for (size_t index = 0; index < files.size(); ++index)
    if (!left_alone[index]) to_read.push_back(index);
  std::vector<std::optional<LocalItem>> ahead;
  size_t ahead_from = 0;
  size_t turn = 0;  // of the files read whole
  std::unordered_set<std::string_view> read_before;
  // Files whose sent entry here waits for another send to leave the name it takes: a second turn at the
  // end, read again as a file listed twice is.
  std::vector<size_t> again;
  for (size_t at_turn = 0; at_turn < files.size() + again.size(); ++at_turn) {
    const bool second_turn = at_turn >= files.size();
    const size_t index = second_turn ? again[at_turn - files.size()] : at_turn;
    if (left_alone[index]) continue;
    const KossamFile& file = files[index];
    if (turn < to_read.size() && turn == ahead_from + ahead.size()) {
      ahead_from = turn;
      std::vector<std::string_view> ids;
      for (size_t next = turn; next < std::min(to_read.size(), turn + kReadAhead); ++next)
        ids.push_back(files[to_read[next]].id);
      ahead = VEL_TRY(read_items(core.database, jobs_root, ids));
    }
    std::optional<LocalItem> item = read_before.insert(file.id).second
                                        ? std::move(ahead[turn - ahead_from])
                                        : VEL_TRY(read_item(core.database, jobs_root, file.id));
    ++turn;
    if (item && !sent_or_replaced.empty()) listed_paths.insert(to_lossy_utf8(item->local_path.string()));
    if (!item || item->is_folder || in_relay_area(item->relative_path) || waiting_items.contains(file.id)) continue;
    const bool changed_there = file.sha256.empty() ? file.size_bytes != item->synced_size
                                                   : file.sha256 != item->synced_sha256;
    auto place = open_local_item_place(root, item->relative_path);
    const bool here = place.ok() && *place && (*place)->parent.stat_entry((*place)->name, ignored_stat);
    // The sent file moved to `folder` under `name` here, then taken as the item.
    const auto take_as_item = [&](const LocalItemPlace& sent_here, const FolderHandle& folder,
                                  const std::string& name) -> Status {
      listed_paths.insert(to_lossy_utf8((jobs_root / sent_here.path.lexically_relative(root.path())).string()));
      if ((&folder != &sent_here.parent || name != sent_here.name) &&
          !sent_here.parent.rename_to(sent_here.name, folder, name).ok())
        return {};
      // Marked first: the stamp kept is the one the mark left (it moves the change time).
      mark_local_identity(folder, name, file.id);
      if (auto at = read_local_stamp(folder, name)) {
        // Edited here since it was sent: a stamp that never matches, so the next scan sends the edit.
        auto local = UploadFile::open(folder, name);
        if (!local || local->sha256_hex() != file.sha256) at->size = -1;
        VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256, file.size_bytes, *at));
      }
      return {};
    };
    // Sent from here (new, or replacing an item) at this very path with the listed bytes: never kept
    // aside as a conflicted copy (see keep_as_conflicted_copy), so no other sent file is looked for; among
    // many files of the same bytes that search would visit every one of them for each.
    const auto sent_here_as_listed = [&] {
      auto own = sent_or_replaced.find(to_lossy_utf8(item->local_path.string()));
      return own != sent_or_replaced.end() && own->second == file.sha256;
    };
    // Sent from here, renamed or moved there, and removed or replaced by a folder here before a pull
    // listed it: the removal follows the item where the service put it, as the table has it for both
    // (the new folder goes up as new, no item standing at its path here).
    const auto gone_where_sent = [&]() -> Result<bool> {
      const auto change = VEL_TRY(
          sent_file_gone_here(core, root, sent_or_replaced_by_digest, sends.went_aside, replaced_at, file,
                              item->relative_path));
      if (!change) return false;
      const SyncAction action = decide(*change, ServiceChange::Moved);
      if (action != SyncAction::DeleteWhereMoved && action != SyncAction::SendNewThenDelete) return false;
      VEL_CHECK(delete_drive_file(core, session, file.id));
      VEL_CHECK(delete_item(core.database, file.id));
      return true;
    };
    if (!item->has_agreed_state() && here && !sent_here_as_listed()) {
      // Sent from here and moved there onto the name of a file made here since: that file is kept as a
      // conflicted copy, as the scan keeps one made here at the name of a listed file, and the sent file
      // takes the name.
      // Renamed there onto such a name alike, and an edit or move sent alike (a new id replacing an item).
      auto moved = VEL_TRY(sent_file_moved_away(core, root, sent_or_replaced_by_digest, sent_or_replaced_into, file,
                                                item->relative_path));
      if (!moved) moved = VEL_TRY(sent_file_of(core, root, sent_or_replaced_by_digest, sent_or_replaced_into, file));
      if (moved && moved->path != (*place)->path) {
        const LocalItemPlace& at = **place;
        if (keep_as_conflicted_copy(sends, at.parent, at.name, to_lossy_utf8(item->local_path.string()), file.sha256)) {
          VEL_CHECK(take_as_item(*moved, at.parent, at.name));
          continue;
        }
        // The name is held by another send the service lists (two files of one name there): that one's
        // own turn takes it to the place the listing gives it, and this one follows after.
        auto holder = sent_or_replaced.find(to_lossy_utf8(item->local_path.string()));
        if (!second_turn && holder != sent_or_replaced.end() && holder->second != file.sha256 &&
            sends.listed_digests.contains(holder->second)) {
          again.push_back(index);
          continue;
        }
      }
      // The file made here under that name is no part of it: it stays, and goes up once the name is free.
      const auto holds_listed_bytes = [&] {
        auto local = UploadFile::open((*place)->parent, (*place)->name);
        return local && local->sha256_hex() == file.sha256;
      };
      if (!moved && !holds_listed_bytes() && VEL_TRY(gone_where_sent())) continue;
    }
    // An entry given up here as a conflicted copy (its item shown there, nothing of it agreed) holds
    // none of the item either: the file sent from here stands for it as for one never agreed on.
    if ((!item->has_agreed_state() || item->local_inode == kEntryGiven.inode) && !here) {
      // Sent from here, and its folder or the file itself renamed or moved there since: the file here
      // is that item, and takes the name it has there.
      if (auto sent_here = VEL_TRY(sent_file_of(core, root, sent_or_replaced_by_digest, sent_or_replaced_into, file))) {
        // Under the name the listing gives it here: another file of its name there may hold the name.
        const auto cut = item->relative_path.rfind('\\');
        VEL_CHECK(take_as_item(*sent_here, sent_here->parent,
                               item->relative_path.substr(cut == std::string::npos ? 0 : cut + 1)));
        continue;
      }
      // Sent from here (new, or an edit or move replacing an item, which the service gave a new id) and
      // moved there to another folder: the file here follows it where that folder is here, or was made
      // there and never here (made now, as the placeholders show it); otherwise the file here is that
      // item where it stands, as a file here moved there is.
      if (auto moved = VEL_TRY(sent_file_moved_away(core, root, sent_or_replaced_by_digest, sent_or_replaced_into, file,
                                                    item->relative_path))) {
        auto to = std::move(place);
        if (!to.ok() || !*to) {
          VEL_CHECK(stored_folders());
          to = followed_place(core, root, item->relative_path, folder_items, waiting_items);
        }
        if (to.ok() && *to)
          VEL_CHECK(take_as_item(*moved, (*to)->parent, (*to)->name));
        else
          VEL_CHECK(take_as_item(*moved, moved->parent, moved->name));
        continue;
      }
      // Sent from here, renamed or moved there, and moved or removed here before a pull listed it: it
      // goes there too, as one listed at the path it was sent from does; an edit or move sent alike.
      if (VEL_TRY(gone_where_sent())) continue;
    }
    // Sent from here (new, or replacing an item) with the listed bytes.
    const auto sent_as_listed = [&] {
      const std::string at = to_lossy_utf8(item->local_path.string());
      std::optional<std::string> sent_digest;
      if (auto found = sent.find(at); found != sent.end()) sent_digest = found->second;
      else if (auto replaced = sent_replacements.find(at); replaced != sent_replacements.end()) sent_digest = replaced->second;
      return sent_digest && !file.sha256.empty() && *sent_digest == file.sha256;
    };
    if (!place.ok() || !*place) {
      // Made there in folders never here: a plain folder shows it all the same, in those folders made now.
      if (plain && !item->has_agreed_state() && !sent_as_listed()) {
        VEL_CHECK(stored_folders());
        auto to = followed_place(core, root, item->relative_path, folder_items, waiting_items);
        if (to.ok() && *to && !(*to)->parent.exists((*to)->name))
          VEL_CHECK(bring_here(file, **to, std::nullopt));
        else
          ++not_here;
      }
      continue;
    }
    const FolderHandle& folder = (*place)->parent;
    const std::string& name = (*place)->name;
    auto stamp = read_local_stamp(folder, name);
    if (!item->has_agreed_state()) {
      if (!stamp) {
        // Sent from here and moved or removed here before any pull listed it: it goes there too.
        if (sent_as_listed()) {
          VEL_CHECK(delete_drive_file(core, session, file.id));
          VEL_CHECK(delete_item(core.database, file.id));
        } else if (plain) {
          VEL_CHECK(bring_here(file, **place, std::nullopt));  // made there: its bytes come here
        }
        continue;
      }
      // Sent from here with the listed bytes, then replaced here by a folder before any pull listed it:
      // the item sent, replaced here by the other kind. Agreed on as sent, with a stamp no file here
      // matches, the next scan sends the folder and deletes the item after it.
      struct stat st {};
      if (folder.stat_entry(name, st) && S_ISDIR(st.st_mode) && sent_as_listed() &&
          decide(LocalChange::OtherKind, service_change(&file, *item)) == SyncAction::SendNewThenDelete) {
        LocalStamp replaced = *stamp;
        replaced.size = -1;
        VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256, file.size_bytes, replaced));
        continue;
      }
      const bool unhydrated = is_unhydrated_placeholder(folder, name) && holds_none_of_the_users_bytes(core, folder, name);
      if (plain && unhydrated && file.size_bytes > 0) {
        // A placeholder the layer left in a plain folder: nothing would ever fetch its bytes.
        VEL_CHECK(bring_here(file, **place, stamp));
        continue;
      }
      const auto earlier = relisted.find(file.id);
      // A placeholder fetched whole before any pull agreed on it holds the earlier version, no edit.
      const auto holds_earlier_version = [&] {
        auto attributes = platform::read_file_attributes(folder.entry_path(name), false);
        if (earlier->second.empty() || !attributes.ok() || !attributes->placeholder) return false;
        auto local = UploadFile::open(folder, name);
        return local && equals_ascii_folded(local->sha256_hex(), earlier->second);
      };
      if (earlier != relisted.end() &&
          (unhydrated || holds_only_fetched_bytes(core, folder, name) || holds_earlier_version())) {
        // Listed anew since it was shown, holding nothing but the service's earlier bytes (a read's
        // download of the earlier version may still be under way): a new mark with the new size leaves
        // the new version to be fetched, and keeps that download's verdict from taking its place. An entry
        // changed since it was looked at is met again by the next pull as listed anew.
        if (!drop_seen_content(folder, name, file.size_bytes, *stamp).ok()) continue;
        VEL_CHECK(mark_item_content_dropped(core.database, file.id));
        if (stamp = read_local_stamp(folder, name); !stamp) continue;
        VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256, file.size_bytes, *stamp));
        continue;
      }
      if (unhydrated) {
        VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256, file.size_bytes, *stamp));
        continue;
      }
      auto local = UploadFile::open(folder, name);
      if (!local) continue;
      const bool same = file.sha256.empty() ? static_cast<int64_t>(local->size()) == file.size_bytes
                                            : local->sha256_hex() == file.sha256;
      if (!same) {
        // Sent from here with the listed bytes (new, or an edit replacing an item) and changed here
        // since, also while it was sent: it is that item, never a change there, and the next scan sends
        // the file as it is now (a stamp that never matches).
        auto was_sent = sent_or_replaced.find(to_lossy_utf8(item->local_path.string()));
        if (was_sent == sent_or_replaced.end() || file.sha256.empty() || was_sent->second != file.sha256) continue;
        LocalStamp edited = *stamp;
        edited.size = -1;
        VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256, file.size_bytes, edited));
        mark_local_identity(folder, name, file.id);
        continue;
      }
      mark_local_identity(folder, name, file.id);
      if (stamp = read_local_stamp(folder, name); !stamp) continue;
      VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256.empty() ? local->sha256_hex() : file.sha256,
                                    file.size_bytes, *stamp));
      continue;
    }
    const LocalStamp agreed = item->agreed_stamp();
    if (plain && stamp && file.size_bytes > 0 && is_unhydrated_placeholder(folder, name)) {
      // A placeholder the layer left in a plain folder, agreed on before: its bytes come here now.
      VEL_CHECK(bring_here(file, **place, stamp));
      continue;
    }
    // Nothing changed there: whatever changed here is the scan's to send, and the entry is not read.
    if (!changed_there) continue;
    // A fetch's bytes are no edit: the new mark below leaves them to a download that cannot stand. Nor
    // is an entry only renamed here, still holding the bytes both sides agreed on, nor a placeholder agreed on before
    // that a read fetched those bytes into, which moved its stamp.
    const auto holds_agreed_bytes = [&] {
      auto local = UploadFile::open(folder, name);
      return !item->synced_sha256.empty() && local && equals_ascii_folded(local->sha256_hex(), item->synced_sha256);
    };
    const LocalChange here_change =
        !stamp ? LocalChange::Deleted
        : *stamp != agreed && !holds_none_of_the_users_bytes(core, folder, name) && !holds_agreed_bytes()
            ? LocalChange::Edited
            : LocalChange::Unchanged;
    const SyncAction action = decide(here_change, ServiceChange::Edited);
    if (action == SyncAction::KeepBoth) {
      // Edited on both sides, and no job of the item waits (the scan missed the edit: a rename sent with
      // the size and time unchanged, or written since the scan): kept now as a conflicted copy, which the
      // next scan sends, and the name takes the service's version, so no cycle ends with the name holding
      // an edit the service's version never met. Holding the listed bytes already, it is agreed on then.
      auto local = UploadFile::open(folder, name);
      if (!local || file.sha256.empty() || equals_ascii_folded(local->sha256_hex(), file.sha256)) continue;
      const auto taken_there = [&](const std::string& candidate) {
        return std::any_of(files.begin(), files.end(), [&](const KossamFile& other) {
          return other.display_name == candidate && other.folder_id == file.folder_id;
        });
      };
      VEL_TRY(keep_conflicted_copy(folder, name, name, taken_there));
      // Given up, as the push's copy is: a download cut off leaves the name to the next pull, and no
      // scan takes the copy, still of the item's inode, for the item renamed.
      VEL_CHECK(record_agreed_state(core.database, file.id, item->synced_sha256, item->synced_size, kEntryGiven));
      VEL_CHECK(bring_here(file, **place, std::nullopt));
      continue;
    }
    // The service's version comes here: over the entry as agreed, or in place of one deleted here.
    auto attributes = platform::read_file_attributes(folder.entry_path(name), false);
    if (!plain && stamp && attributes.ok() && attributes->placeholder) {
      if (!drop_seen_content(folder, name, file.size_bytes, *stamp).ok()) continue;
      VEL_CHECK(mark_item_content_dropped(core.database, file.id));
      if (auto now = read_local_stamp(folder, name))
        VEL_CHECK(record_agreed_state(core.database, file.id, file.sha256, file.size_bytes, *now));
      continue;
    }
    // Put in place only over the entry seen now: one the user wrote meanwhile is kept as a conflicted
    // copy. A failure leaves the earlier copy; the next cycle tries again.
    VEL_CHECK(bring_here(file, **place, stamp));
  }
  // Sent from here (new, or an edit or move replacing an item) and deleted there before any pull listed
  // it: the deletion reaches here, and the file, as it was sent, goes to the trash. A file edited since
  // is kept for the next scan to send, and one whose job sent nothing (the file deleted there held its
  // name) is no send at all.
  // Listed by name and digest: a file whose folder was renamed or moved there is still held there.
  std::set<std::pair<std::string, std::string>> listed_files;
  if (!sent_or_replaced.empty())
    for (const auto& file : files) listed_files.emplace(file.display_name, file.sha256);
  for (const auto& [path, sha256] : sent_or_replaced) {
    if (listed_paths.contains(path) || sends.unsent.contains(path)) continue;
    if (listed_files.contains({to_lossy_utf8(std::filesystem::path(path).filename().string()), sha256})) continue;
    const std::string relative = stored_path_below(jobs_root, std::filesystem::path(path));
    if (relative.empty() || in_relay_area(relative)) continue;
    auto place = open_local_item_place(root, relative);
    if (!place.ok() || !*place) continue;
    auto local = UploadFile::open((*place)->parent, (*place)->name);
    if (!local || local->sha256_hex() != sha256) continue;
    (void)soft_trash_file(core, root, relative, "");  // no stored item stands for it
  }
  return {};
}

// Items whose names cannot be a single path component are logged and not stored; their ids still count
// as listed, so nothing stored under them is trashed because of it.
template <class Record>
void drop_unsafe_names(std::vector<Record>& records, const char* what) {
  std::erase_if(records, [&](const Record& record) {
    if (is_safe_drive_name(record.display_name)) return false;
    log_refused_drive_path(what, record.display_name);
    return true;
  });
}

size_t depth_of(const std::string& relative) { return static_cast<size_t>(std::count(relative.begin(), relative.end(), '\\')); }

// An item an upload from here replaced while it had been moved there: its deletion was not sent, as it
// was not in the folder the upload looked in. Listed with the bytes both sides agreed on, it was
// replaced by the edit and goes now; changed there as well, it stays and the pull shows it.
Status delete_replaced_moved_items(const DesktopCore& core, const DriveSession& session,
                                   std::vector<KossamFile>& files) {
  std::unordered_map<std::string, std::string> agreed;
  for (auto& item : VEL_TRY(list_retired_items(core.database, local_drive_root(core))))
    if (!item.synced_sha256.empty()) agreed.emplace(item.id, item.synced_sha256);
  if (agreed.empty()) return {};
  std::vector<KossamFile> kept;
  for (auto& file : files) {
    auto found = agreed.find(file.id);
    if (found == agreed.end() || file.sha256 != found->second) {
      kept.push_back(std::move(file));
      continue;
    }
    VEL_CHECK(delete_drive_file(core, session, file.id));
    VEL_CHECK(delete_item(core.database, file.id));
  }
  files = std::move(kept);
  return {};
}

// The place at `relative` for an entry that follows a move made there. The folders on the way that
// the service made and that were never here are made now, each marked as its item, as the placeholder
// refresh would show them; a folder that was here once and is gone stays gone (its change goes there).
Result<std::optional<LocalItemPlace>> followed_place(const DesktopCore& core, const FolderHandle& root,
                                                    std::string_view relative,
                                                    const std::unordered_map<std::string, const LocalItem*>& folders,
                                                    const std::unordered_set<std::string>& waiting_items) {
  if (!VEL_TRY(make_service_folders(core, root, relative, false, folders, waiting_items)))
    return std::optional<LocalItemPlace>();
  return open_local_item_place(root, relative);
}

Result<bool> make_service_folders(const DesktopCore& core, const FolderHandle& root, std::string_view relative,
                                  bool itself, const std::unordered_map<std::string, const LocalItem*>& folders,
                                  const std::unordered_set<std::string>& waiting_items) {
  std::vector<size_t> ends;
  for (size_t end = relative.find('\\'); end != std::string_view::npos; end = relative.find('\\', end + 1))
    ends.push_back(end);
  if (itself) ends.push_back(relative.size());
  for (const size_t end : ends) {
    const std::string_view prefix = relative.substr(0, end);
    auto place = VEL_TRY(open_local_item_place(root, prefix));
    if (!place) return false;
    if (place->parent.exists(place->name)) continue;
    auto folder = folders.find(std::string(prefix));
    if (folder == folders.end() || folder->second->has_agreed_state() || waiting_items.contains(folder->second->id))
      return false;
    VEL_TRY(open_item_folder(place->parent, place->name, prefix, kDriveFolderMode));
    // Agreed on at once, so its removal here is sent like any other.
    if (auto stamp = read_local_stamp(place->parent, place->name))
      VEL_CHECK(record_agreed_state(core.database, folder->second->id, "", 0, *stamp));
    mark_local_identity(place->parent, place->name, folder->second->id);
  }
  return true;
}

// A folder listed at the path of one deleted there and let go here (an unsent change below it): made on
// both sides, the unmarked folder here is it. Agreed on at once, as the scan would agree on it, so its
// removal here before the next scan is sent like any other, never taken for a folder never here.
Status agree_folders_made_there_again(const DesktopCore& core, const FolderHandle& root,
                                      const std::vector<std::string>& let_go,
                                      const std::unordered_set<std::string>& waiting_items) {
  if (let_go.empty()) return {};
  const std::unordered_set<std::string> paths(let_go.begin(), let_go.end());
  for (const auto& [id, relative] : VEL_TRY(list_active_folder_paths(core.database))) {
    if (!paths.contains(relative) || waiting_items.contains(id)) continue;
    auto item = VEL_TRY(read_item(core.database, root.path(), id));
    if (!item || item->has_agreed_state()) continue;
    auto place = VEL_TRY(open_local_item_place(root, relative));
    struct stat st {};
    if (!place || !place->parent.stat_entry(place->name, st) || !S_ISDIR(st.st_mode) ||
        read_local_identity(place->parent, place->name))
      continue;
    // Marked first: a stop before the record leaves a marked folder, which the scan agrees on.
    mark_local_identity(place->parent, place->name, id);
    VEL_CHECK(record_agreed_state(core.database, id, "", 0, stamp_of(st)));
  }
  return {};
}

// A plain folder shows the folders the service made too: each one never here is made, marked and
// agreed on at once, as a mount would show it.
Status make_plain_folders(const DesktopCore& core, const FolderHandle& root,
                          const std::unordered_set<std::string>& waiting_items) {
  auto items = VEL_TRY(list_local_items(core.database, root.path()));
  std::unordered_map<std::string, const LocalItem*> folders;
  for (const auto& item : items)
    if (item.is_folder) folders.emplace(item.relative_path, &item);
  for (const auto& item : items) {
    if (!item.is_folder || item.has_agreed_state() || in_relay_area(item.relative_path) ||
        waiting_items.contains(item.id))
      continue;
    // One that cannot be made now (an entry of another kind in its way) stays for the next cycle.
    (void)make_service_folders(core, root, item.relative_path, true, folders, waiting_items);
  }
  return {};
}

// Items the service renamed or moved since the last pull: the entry here follows, where it still
// stands at its old path and its new name is free here. An agreed item's entry is known by its agreed
// inode or its mark; one never agreed on (a placeholder shown, perhaps read, before a pull saw it) by
// its mark alone.
// Folders go first, shallowest first, and what a folder holds moves with it, the files sent from it since
// the last pull too. An item with a change of its own waiting here keeps its place: that change is sent
// instead. True when a folder followed.
Result<bool> follow_service_moves(const DesktopCore& core, const FolderHandle& root, const std::vector<KossamFile>& files,
                                  const std::unordered_set<std::string>& listed_folders, const UnlistedSends& sends,
                                  std::unordered_map<std::string, std::string>& old_paths) {
  if (old_paths.empty()) return false;
  // Nothing stands elsewhere now than before the listing (the common pull): nothing to follow, and
  // the drive's items need not be read whole.
  bool moved_there = false;
  for (const auto& paths : {VEL_TRY(list_active_folder_paths(core.database)), VEL_TRY(list_active_file_paths(core.database))})
    for (const auto& [id, path] : paths)
      if (auto old = old_paths.find(id); old != old_paths.end() && old->second != path) moved_there = true;
  if (!moved_there) return false;
  auto items = VEL_TRY(list_local_items(core.database, root.path()));
  std::stable_partition(items.begin(), items.end(), [](const LocalItem& item) { return item.is_folder; });
  const auto& waiting_items = sends.waiting_items;
  std::unordered_map<std::string, const std::string*> digests;
  for (const auto& file : files) digests.emplace(file.id, &file.sha256);
  // Agreed inodes with the change time each was agreed at.
  std::unordered_map<uint64_t, int64_t> agreed_inodes;
  for (const auto& item : items)
    if (item.has_agreed_state() && item.local_inode != kEntryGiven.inode) agreed_inodes.emplace(item.local_inode, item.local_ctime_ns);
  // Whether the entry `name` is an agreed item's own: by its inode, unless made since (a deleted
  // entry's inode number taken by a new file, as the scan tells it).
  const auto agreed_entry = [&](const FolderHandle& folder, const std::string& name, uint64_t inode) {
    auto agreed = agreed_inodes.find(inode);
    return agreed != agreed_inodes.end() && !born_since_agreed(folder, name, agreed->second);
  };
  const auto jobs_root = local_drive_root(core);
  std::unordered_map<std::string, const LocalItem*> folders, folders_by_id;
  for (const auto& item : items)
    if (item.is_folder) folders.emplace(item.relative_path, &item), folders_by_id.emplace(item.id, &item);
  // The item's entry where `path` names it here: known by its agreed inode or its mark.
  const auto entry_at = [&](const LocalItem& item, const std::string& path) -> std::optional<std::pair<LocalItemPlace, struct stat>> {
    auto place = open_local_item_place(root, path);
    struct stat st {};
    if (!place.ok() || !*place || !(*place)->parent.stat_entry((*place)->name, st) || S_ISDIR(st.st_mode) != item.is_folder)
      return std::nullopt;
    // Its mark also tells it: an entry given away as a conflicted copy leaves the layer's new
    // placeholder, and the layer makes an empty folder of its own again as a placeholder.
    const bool by_inode = item.has_agreed_state() && item.local_inode != kEntryGiven.inode;
    if (!(by_inode && static_cast<uint64_t>(st.st_ino) == item.local_inode) &&
        read_local_identity((*place)->parent, (*place)->name) != item.id)
      return std::nullopt;
    return std::pair(std::move(**place), st);
  };
  // The item's entry at `from` (standing at `from_path`) renamed to `name` in its folder, and the store
  // told first where it and what it holds then stand, so a crash in between finds it there. Never onto
  // an entry that took that name meanwhile: the item's entry then stays where it stood, the store knowing.
  const auto step_aside = [&](const std::string& id, LocalItemPlace& from, const std::string& from_path,
                              const std::string& name, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> places{{id, path}};
    const std::string below = from_path + "\\";
    for (const auto& [other, stood] : old_paths)
      if (stood.starts_with(below)) places.emplace_back(other, path + stood.substr(from_path.size()));
    if (!place_unfollowed_items(core.database, places).ok()) return false;
    if (!from.parent.rename_to_free_name(from.name, from.parent, name).ok()) {
      for (auto& [other, place] : places) place = old_paths.at(other);
      (void)place_unfollowed_items(core.database, places);
      return false;
    }
    for (const auto& [other, place] : places) old_paths[other] = place;
    from.name = name;
    from.path = from.parent.path() / name;
    return true;
  };
  // Items whose entries the follow moved (with a folder, what it holds).
  std::unordered_set<std::string> placed;
  bool folder_followed = false;
  // A test's stop of the program while an entry stands aside: nothing more follows.
  Status stopped;
  // Whether the item's entry followed it here.
  const auto follow = [&](const LocalItem& item) {
    // Any change of its own waiting here (an edit, a move or a deletion) is sent instead.
    const LocalChange here = waiting_items.contains(item.id) ? LocalChange::Moved : LocalChange::Unchanged;
    // A folder the service no longer lists was not moved there: its stored path changed only because a
    // listed entry took its name, and it leaves from where it stands.
    const ServiceChange change =
        item.is_folder && !listed_folders.contains(item.id) ? ServiceChange::Deleted : ServiceChange::Moved;
    if (decide(here, change) != SyncAction::FollowServiceMove) return false;
    auto old = old_paths.find(item.id);
    if (old == old_paths.end() || old->second == item.relative_path) return false;
    std::string from_path = old->second;
    if (in_relay_area(from_path) || in_relay_area(item.relative_path)) return false;
    auto found = entry_at(item, from_path);
    if (!found) return false;
    LocalItemPlace& from = found->first;
    const struct stat st = found->second;
    const bool by_inode = item.has_agreed_state() && item.local_inode != kEntryGiven.inode;
    // Into its folder where that folder stands here now: one that waits to follow in turn (its new
    // name held by an entry that leaves into it, the two moved there one into the other) takes it along.
    std::string target = item.relative_path;
    if (const size_t cut = item.relative_path.rfind('\\'); item.parent_id && cut != std::string::npos) {
      auto parent = folders_by_id.find(*item.parent_id);
      auto stands = old_paths.find(*item.parent_id);
      if (parent != folders_by_id.end() && stands != old_paths.end() &&
          stands->second != parent->second->relative_path && entry_at(*parent->second, stands->second))
        target = stands->second + item.relative_path.substr(cut);
    }
    if (target == from_path) return false;
    // Into a folder made there under its own name (`mkdir t; mv D t/; mv t D` there): the entry steps
    // aside first, so that folder can be made where it stands; the store looks for it there meanwhile.
    std::string stood_at;
    if (target.starts_with(from_path + "\\")) {
      const std::string aside = std::string(kDownloadTempPrefix) + new_uuid_v4() + std::string(kFollowAsideSuffix);
      const size_t cut = from_path.rfind('\\');
      const std::string aside_path = (cut == std::string::npos ? std::string() : from_path.substr(0, cut + 1)) + aside;
      if (!step_aside(item.id, from, from_path, aside, aside_path)) return false;
      stood_at = std::exchange(from_path, aside_path);
      if (stopped = stop_point(PullPoint::EntryAside); !stopped.ok()) return false;
    }
    // Back where it stood when it cannot follow; where an entry took that name meanwhile (the folder made
    // there, or one of the user's), it stays aside and the next cycle follows it from there.
    const auto stay = [&] {
      if (!stood_at.empty()) (void)step_aside(item.id, from, from_path, stood_at.substr(stood_at.rfind('\\') + 1), stood_at);
      return false;
    };
    auto to = followed_place(core, root, target, folders, waiting_items);
    if (!to.ok() || !*to) return stay();
    // A file made here under the new name, which no item stands for, gives way as a conflicted copy.
    auto incoming = digests.find(item.id);
    struct stat standing {};
    if (!item.is_folder && incoming != digests.end() && (*to)->parent.stat_entry((*to)->name, standing) &&
        S_ISREG(standing.st_mode) && !read_local_identity((*to)->parent, (*to)->name) &&
        !agreed_entry((*to)->parent, (*to)->name, static_cast<uint64_t>(standing.st_ino)))
      (void)keep_as_conflicted_copy(sends, (*to)->parent, (*to)->name,
                                    to_lossy_utf8((jobs_root / (*to)->path.lexically_relative(root.path())).string()),
                                    *incoming->second);
    if ((*to)->parent.exists((*to)->name)) {
      // A folder made here under that name and sent, which the service answered with this very folder,
      // or one made here that no item stands for (a folder gone there kept for what waits in it), whose
      // sending the service answers so: the two are one, and what the old one holds goes in where its
      // name is free.
      const auto standing_id = read_local_identity((*to)->parent, (*to)->name);
      if (!item.is_folder || !(*to)->parent.stat_entry((*to)->name, standing) || !S_ISDIR(standing.st_mode) ||
          (standing_id ? *standing_id != item.id
                       : agreed_entry((*to)->parent, (*to)->name, static_cast<uint64_t>(standing.st_ino))))
        return stay();
      auto source = from.parent.open_folder(from.name);
      auto into = (*to)->parent.open_folder((*to)->name);
      if (!source.ok() || !into.ok()) return stay();
      mark_local_identity((*to)->parent, (*to)->name, item.id);
      auto entries = source->list();
      if (!entries.ok()) return stay();
      // Followed as far as it goes: a pass that moves nothing more stops here.
      bool went = false;
      for (const auto& entry : *entries)
        if (!into->exists(entry.name)) went = source->rename_to(entry.name, *into, entry.name).ok() || went;
      // Only once empty; then the folder here is the item's one entry, and its stamp the agreed one (else a
      // later rename of it here would read as a new folder).
      if (from.parent.remove_folder(from.name).ok()) {
        went = true;
        if (auto now = read_local_stamp((*to)->parent, (*to)->name))
          (void)record_agreed_state(core.database, item.id, "", 0, *now);
      }
      if (!went) return false;
    } else if (!from.parent.rename_to(from.name, (*to)->parent, (*to)->name).ok()) {
      return stay();
    } else {
      old_paths[item.id] = target;
      placed.insert(item.id);
    }
    if (!item.is_folder) {
      // The rename is the pull's own and moved only the change time: an entry still as both sides
      // agreed stays agreed, so a change there comes in this pull, never taken for an edit here.
      if (by_inode && stamp_of(st) == item.agreed_stamp())
        if (auto now = read_local_stamp((*to)->parent, (*to)->name))
          (void)record_agreed_state(core.database, item.id, item.synced_sha256, item.synced_size, *now);
      return true;
    }
    const std::string below = from_path + "\\";
    for (auto& [id, path] : old_paths)
      if (path.starts_with(below)) path = target + path.substr(from_path.size()), placed.insert(id);
    // So do the files sent from it that no listing showed yet: the scan never sends one again, nor does
    // the pull take one for gone here.
    (void)move_unlisted_uploads_below(core.database, local_path_of(jobs_root, stood_at.empty() ? from_path : stood_at),
                                      local_path_of(jobs_root, target));
    folder_followed = true;
    return true;
  };
  // Again while something moved: an entry whose new name another entry held may follow once that one
  // has followed in turn (renamed there one after the other).
  for (bool moved = true; moved && stopped.ok();) {
    moved = false;
    for (size_t i = 0; i < items.size() && stopped.ok(); ++i) moved = follow(items[i]) || moved;
  }
  VEL_CHECK(std::move(stopped));
  // The store knows where the moved entries stand now: a stop before the pull's end, then a path that
  // changes again (a name a gone folder frees), finds them there, never where they stood before.
  if (placed.empty()) return folder_followed;
  std::vector<std::pair<std::string, std::string>> places;
  places.reserve(placed.size());
  for (const auto& id : placed) places.emplace_back(id, old_paths.at(id));
  VEL_CHECK(place_unfollowed_items(core.database, places));
  return folder_followed;
}

}  // namespace

void stop_pulls_at(PullPoint point) { g_stop_point.store(point); }

void before_pull_drops(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_before_drop_mutex);
  g_before_drop = std::move(hook);
}

namespace {

// The checked bytes in a temporary file beside the place, made and written through the folder opened
// before the request, never by its path; only bytes that passed the checks and reached the disk stay.
Status download_beside(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                       const ExpectedContent& expected, const LocalItemPlace& place, TempFile& temp) {
  temp.name = ".~kossam-" + new_uuid_v4() + ".part";
  auto created = place.parent.create_file(temp.name, 0600);
  if (!created) return std::move(created).error().context("write hydrated Kossam file");
  temp.fd = *created;
  temp.folder = &place.parent;
  VEL_CHECK(download_drive_file(core, *core.http, session, file_id, expected, temp.fd));
  ::close(temp.fd);
  temp.fd = -1;
  return {};
}

bool same_but_change_time(const LocalStamp& a, const LocalStamp& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

}  // namespace

Status download_into_place(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const LocalItemPlace& place, const SeenEntry* seen) {
  TempFile temp;
  VEL_CHECK(download_beside(core, session, file_id, expected, place, temp));
  // Looked at again right before the rename: bytes written here during the download are the user's.
  if (seen && read_local_stamp(place.parent, place.name) != seen->stamp)
    return Error("Kossam file changed here during its download").context("write hydrated Kossam file");
  VEL_CHECK(download_file_operations().rename(place.parent, temp.name, place.name).context("write hydrated Kossam file"));
  temp.keep = true;
  return {};
}

Status download_into_place(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const LocalItemPlace& place,
                           const std::optional<LocalStamp>& seen, bool* kept_aside) {
  TempFile temp;
  VEL_CHECK(download_beside(core, session, file_id, expected, place, temp));
  const int dir = place.parent.fd();
  // A few rounds at most: each failed one means the user made or removed the entry just then.
  for (int round = 0; round < 3; ++round) {
    struct stat before {};
    const bool unchanged_before = seen && place.parent.stat_entry(place.name, before) && stamp_of(before) == *seen;
    if (::renameat2(dir, temp.name.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) == 0) {
      // The earlier entry now has the temporary name: gone when it is what was seen, else the user's.
      temp.keep = true;
      struct stat st {};
      // The exchange itself moved the entry's change time: the rest of its stamp tells it.
      if (unchanged_before && place.parent.stat_entry(temp.name, st) && !S_ISDIR(st.st_mode) &&
          same_but_change_time(stamp_of(st), *seen)) {
        place.parent.remove_file_quietly(temp.name);
        return {};
      }
      if (auto kept = keep_conflicted_copy(place.parent, temp.name, place.name); !kept) {
        // Never left under a temporary name, which the next start sweeps: swapped back, the download goes.
        if (::renameat2(dir, temp.name.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) == 0) temp.keep = false;
        return std::move(kept).error().context("write hydrated Kossam file");
      }
      if (kept_aside) *kept_aside = true;
      return {};
    }
    if (errno == EINVAL) {
      // No atomic exchange on this file system: compare, keep the user's entry aside, then rename.
      struct stat st {};
      if (place.parent.stat_entry(place.name, st) && !(seen && !S_ISDIR(st.st_mode) && stamp_of(st) == *seen)) {
        VEL_TRY(keep_conflicted_copy(place.parent, place.name, place.name).context("write hydrated Kossam file"));
        if (kept_aside) *kept_aside = true;
      }
      VEL_CHECK(download_file_operations().rename(place.parent, temp.name, place.name).context("write hydrated Kossam file"));
      temp.keep = true;
      return {};
    }
    if (errno != ENOENT) return os_error(errno).context("write hydrated Kossam file");
    // Nothing there (any more): put in place unless something was made there meanwhile.
    if (::renameat2(dir, temp.name.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE) == 0) {
      temp.keep = true;
      return {};
    }
    if (errno != EEXIST) return os_error(errno).context("write hydrated Kossam file");
  }
  return os_error(EBUSY).context("write hydrated Kossam file");  // the earlier copy stays; tried again next cycle
}

Status download_relay_file(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const FolderHandle& root, std::string_view relative_path,
                           const SeenEntry* seen) {
  auto place = open_local_item_place(root, relative_path, kDriveFolderMode);
  if (!place) return std::move(place).error().context("create hydrated file parent directory");
  if (!*place)
    return Error("unsafe Kossam item path " + to_lossy_utf8(relative_path)).context("create hydrated file parent directory");
  return download_into_place(core, session, file_id, expected, **place, seen);
}

Status download_relay_file(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const std::filesystem::path& local_path) {
  const auto root_path = local_drive_root(core);
  auto below = components_below_root(local_path, root_path);
  if (!below || below->empty())
    return Error("unsafe Kossam item path " + to_lossy_utf8(local_path.string())).context("create hydrated file parent directory");
  std::string relative;
  for (const auto& name : *below) relative += (relative.empty() ? "" : "\\") + name;
  auto root = open_drive_folder_at(root_path);
  if (!root) return std::move(root).error().context("create hydrated file parent directory");
  return download_relay_file(core, session, file_id, expected, *root, relative);
}

namespace {

// A file no version was agreed on yet, removed here while its deletion waits (held for the user's word), that
// the service changed since: the listing stored now must not stand for the version it was shown with,
// or the deletion, or a file written in its place, would take the service's change for that version.
// That version becomes the agreed one, its entry given up here: the change there then meets the deletion
// or the edit as the decision table says, and the pull brings the service's version back once the
// deletion is no longer waiting.
Status keep_shown_versions_of_deleted(const DesktopCore& core, std::vector<AgreedRecord>& relisted) {
  if (relisted.empty()) return {};
  std::unordered_set<std::string> deleted_here;
  for (const auto& job : VEL_TRY(list_pending_mutations(core.database)))
    if (job.type == MutationType::Delete && job.item_id) deleted_here.insert(*job.item_id);
  std::erase_if(relisted, [&](const AgreedRecord& r) { return !deleted_here.contains(r.id); });
  if (relisted.empty()) return {};
  std::vector<std::string_view> ids;
  for (const auto& r : relisted) ids.push_back(r.id);
  const auto items = VEL_TRY(read_items(core.database, local_drive_root(core), ids));
  std::vector<AgreedRecord> kept;
  for (size_t i = 0; i < relisted.size(); ++i)
    if (items[i] && !items[i]->is_folder && !agreed_on_a_version(*items[i])) kept.push_back(std::move(relisted[i]));
  return record_agreed_states(core.database, kept);
}

}  // namespace

Result<PullSummary> pull_remote_tree(const DesktopCore& core) {
  const DriveSession session = VEL_TRY(ensure_drive_session(core));
  const PassCache pass_cache(core.database);

  auto tree = VEL_TRY(list_drive_tree(core, session));
  std::vector<KossamFolder>& walked = tree.folders;
  std::vector<KossamFile>& files = tree.files;
  std::unordered_set<std::string> seen;
  for (const auto& folder : walked) seen.insert(folder.id);
  VEL_CHECK(delete_replaced_moved_items(core, session, files));

  auto default_folder = std::find_if(walked.begin(), walked.end(), [](const KossamFolder& f) {
    return !f.parent_folder_id && equals_ascii_folded(f.display_name, "folders");
  });
  if (default_folder != walked.end()) {
    default_folder->display_name = kDefaultFolderName;
    for (auto& file : files) {
      if (!file.folder_id || file.folder_id->empty() || !seen.contains(*file.folder_id))
        file.folder_id = default_folder->id;
    }
  }

  std::unordered_set<std::string> remote_ids;
  remote_ids.reserve(files.size());
  for (const auto& file : files) remote_ids.insert(file.id);
  drop_unsafe_names(walked, "folder name");
  drop_unsafe_names(files, "file name");

  // Where each item stood before this listing, for the renames and moves made there since.
  std::unordered_map<std::string, std::string> old_paths;
  // And what it was listed with, for the files listed with other bytes now.
  std::unordered_map<std::string, std::pair<std::string, int64_t>> old_listings;
  // Listed anew before a stop that the folder has not followed yet: the entry here shows the version
  // before that listing.
  std::vector<std::pair<std::string, std::string>> unfollowed_etags;
  {
    // Sized once: growing a map of every item rehashed it again and again.
    auto listings = VEL_TRY(list_item_listings(core.database));
    old_paths.reserve(listings.size());
    old_listings.reserve(listings.size());
    for (auto& item : listings) {
      if (!item.unfollowed_etag.empty()) unfollowed_etags.emplace_back(item.id, std::move(item.unfollowed_etag));
      if (!item.is_folder) old_listings.emplace(item.id, std::pair(std::move(item.etag), item.size));
      old_paths.emplace(std::move(item.id), std::move(item.relative_path));
    }
  }
  // A listing stored before a stop that the folder has not followed yet: the entry stands where it was.
  for (auto& [id, path] : VEL_TRY(list_unfollowed_paths(core.database)))
    if (auto known = old_paths.find(id); known != old_paths.end()) known->second = std::move(path);
  std::unordered_map<std::string, std::string> relisted;
  std::vector<AgreedRecord> shown_versions;
  for (const auto& file : files) {
    auto before = old_listings.find(file.id);
    if (before == old_listings.end()) continue;
    auto& [etag, size] = before->second;
    if (size != file.size_bytes || (!etag.empty() && !file.sha256.empty() && !equals_ascii_folded(etag, file.sha256))) {
      shown_versions.push_back(AgreedRecord{file.id, etag, size, kEntryGiven});
      relisted.emplace(file.id, std::move(etag));
    }
  }
  VEL_CHECK(keep_shown_versions_of_deleted(core, shown_versions));
  for (auto& [id, etag] : unfollowed_etags) relisted[id] = std::move(etag);
  // Renamed here and sent since: the entry stands under the name the rename gave it, and what a
  // renamed folder holds stands below that name.
  std::unordered_set<std::string> renamed_here;
  for (const auto& [id, path] : VEL_TRY(list_unlisted_renames(core.database))) {
    const std::string relative = stored_path_below(local_drive_root(core), std::filesystem::path(path));
    auto known = old_paths.find(id);
    if (known == old_paths.end() || relative.empty() || known->second == relative) continue;
    const std::string below = known->second + "\\";
    for (auto& [other, stood] : old_paths) {
      if (!stood.starts_with(below)) continue;
      stood = relative + stood.substr(below.size() - 1);
      renamed_here.insert(other);
    }
    known->second = relative;
    renamed_here.insert(id);
  }
  // Kept in the store before the listing: a stop before the follow must find those entries where they
  // stand, or the scan takes one whose name or folder changed there for a move here, and sends it back.
  if (!renamed_here.empty()) {
    std::vector<std::pair<std::string, std::string>> places;
    for (const auto& id : renamed_here) places.emplace_back(id, old_paths.at(id));
    VEL_CHECK(place_unfollowed_items(core.database, places));
  }

  VEL_CHECK(upsert_folder_item(core.database, walked));
  VEL_CHECK(upsert_file_item(core.database, files));
  // The listing's paths are committed with the places the entries still stand at here, until the
  // follow below has moved them: a stop in between repeats the follow and never sends a move back.
  VEL_CHECK(rebuild_relative_paths(core.database, PathChange::FolderToFollow));
  VEL_CHECK(stop_point(PullPoint::ListingStored));
  // A mount lost while the listing was fetched leaves its bare mount point at the drive folder's path:
  // nothing there is the drive's, so the pull ends as a stop here does, the listing kept.
  if (drive_folder_lost(core)) return Error(kDriveFolderUnprovenText);
  // Opened once: every later step reaches the drive folder through it, so a folder swapped for a link
  // while a request is out cannot redirect what the pull makes, writes, renames or removes.
  const FolderHandle root = VEL_TRY(open_local_drive_folder(core).context("create Nembra Pictures directory"));
  // A file of the user's under the relay folder's name keeps the relay folders from being made: the
  // scan names it in the status, and the rest of the pull goes on rather than failing every cycle.
  struct stat relay_entry {};
  if (!root.stat_entry(kRelayFolderName, relay_entry) || S_ISDIR(relay_entry.st_mode))
    VEL_CHECK(create_local_folders(core, root));
  // Files gone there leave first, from where they stood before this listing (a file listed under
  // the same name makes the stored path of a gone one another), so one renamed or moved there onto
  // the name of a gone file follows. A listing that holds no file at all deleted the last one.
  const UnsentChanges unsent = VEL_TRY(read_unsent_changes(core));
  {
    auto rows = VEL_TRY(list_active_file_paths(core.database));
    bool gone = false;
    for (const auto& [id, relative] : rows) {
      if (remote_ids.contains(id)) continue;
      auto before = old_paths.find(id);
      const std::string& stood = before != old_paths.end() ? before->second : relative;
      if (in_relay_area(relative) || in_relay_area(stood)) continue;
      // An upload waiting here (an edit, or a move sent as one) is the change here.
      const LocalChange here = unsent.items.contains(id) ? LocalChange::Edited : LocalChange::Unchanged;
      if (decide(here, ServiceChange::Deleted) == SyncAction::SendAsNew)
        VEL_CHECK(let_go_of_item(core, root, stood, id));
      else
        (void)soft_trash_file(core, root, stood, id);
      gone = true;
    }
    // So do folders gone there that held nothing the service still lists (nothing moves out of them
    // into the listing), where the decision sends them to the Trash: a folder renamed or moved there
    // onto the name of one follows into the freed name. The others wait for the follow below.
    std::vector<ItemPath> gone_folders;
    for (auto& [id, relative] : VEL_TRY(list_active_folder_paths(core.database))) {
      if (seen.contains(id)) continue;
      auto before = old_paths.find(id);
      std::string stood = before != old_paths.end() ? before->second : relative;
      if (in_relay_area(stood)) continue;
      const LocalChange here = unsent.holds_something_below(stood) ? LocalChange::Edited : LocalChange::Unchanged;
      if (decide(here, ServiceChange::Deleted) == SyncAction::TrashHere) gone_folders.emplace_back(id, std::move(stood));
    }
    if (!gone_folders.empty()) {
      // Every folder a listed item stood in before this listing.
      std::unordered_set<std::string> holding;
      for (const auto& [id, stood] : old_paths) {
        if (!seen.contains(id) && !remote_ids.contains(id)) continue;
        for (size_t cut = stood.find('\\'); cut != std::string::npos; cut = stood.find('\\', cut + 1))
          holding.insert(stood.substr(0, cut));
      }
      std::stable_sort(gone_folders.begin(), gone_folders.end(),
                       [](const ItemPath& a, const ItemPath& b) { return depth_of(a.second) > depth_of(b.second); });
      for (const auto& [id, stood] : gone_folders) {
        if (holding.contains(stood)) continue;
        (void)soft_trash_folder(core, root, stood, id);
        gone = true;
      }
    }
    // Their names are free now: the listed entries take them.
    if (gone) VEL_CHECK(rebuild_relative_paths(core.database, PathChange::FolderToFollow));
  }
  // Every stored path holds as the rebuilds above left it while no row has changed since; the store
  // has one writing connection, and its count of changed rows only grows.
  const auto rows_changed = [&] { return core.database.with_connection([](sqlite3* db) { return sqlite3_total_changes64(db); }); };
  const int64_t changed_after_paths = rows_changed();
  VEL_CHECK(stop_point(PullPoint::GoneFilesLeft));
  // Read once for the steps below; a folder that follows takes the sends below it along, read again then.
  UnlistedSends sends = VEL_TRY(read_unlisted_sends(core, files));
  // The name each folder gone there stands under here: a listed entry that took its name since has its
  // stored path numbered, while the folder keeps its place (below a folder that follows, where that is).
  std::unordered_map<std::string, std::string> gone_folder_names;
  for (const auto& [id, relative] : VEL_TRY(list_active_folder_paths(core.database)))
    if (auto before = old_paths.find(id); !seen.contains(id) && before != old_paths.end())
      gone_folder_names.emplace(id, before->second.substr(before->second.rfind('\\') + 1));
  bool folder_followed = VEL_TRY(follow_service_moves(core, root, files, seen, sends, old_paths));
  VEL_CHECK(stop_point(PullPoint::EntriesFollowed));
  // Folders gone there leave once what the service moved out of them has followed, and before the
  // listed folders and files are made or brought here: those then take the names they freed, so a
  // folder made there again under a gone one's name is that name here too, and never goes back as a
  // rename to a numbered one.
  {
    auto rows = VEL_TRY(list_active_folder_paths(core.database));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ItemPath& a, const ItemPath& b) { return depth_of(a.second) > depth_of(b.second); });
    bool gone = false;
    // Paths of the folders let go below, whose entries here stay to be sent anew.
    std::vector<std::string> let_go;
    for (auto [id, relative] : rows) {
      if (seen.contains(id)) continue;
      if (auto name = gone_folder_names.find(id); name != gone_folder_names.end()) {
        const size_t cut = relative.rfind('\\');
        relative = (cut == std::string::npos ? std::string() : relative.substr(0, cut + 1)) + name->second;
      }
      if (in_relay_area(relative)) {
        (void)delete_item(core.database, id);
      } else {
        // What waits below it to be sent is the folder's change here.
        const LocalChange here = unsent.holds_something_below(relative) ? LocalChange::Edited : LocalChange::Unchanged;
        if (decide(here, ServiceChange::Deleted) == SyncAction::SendAsNew) {
          VEL_CHECK(let_go_of_item(core, root, relative, id));
          let_go.push_back(relative);
        } else {
          (void)soft_trash_folder(core, root, relative, id);
        }
      }
      gone = true;
    }
    if (gone) {
      // The names they freed go to the listed entries that stood numbered beside them, or could not
      // follow onto them: those follow now (until then the store keeps where each stands).
      VEL_CHECK(rebuild_relative_paths(core.database, PathChange::FolderToFollow));
      VEL_CHECK(agree_folders_made_there_again(core, root, let_go, sends.waiting_items));
      VEL_CHECK(stop_point(PullPoint::FoldersTrashed));
      // Where the rebuild found them standing: a follow before a stop put them at the paths stored then.
      for (auto& [id, path] : VEL_TRY(list_unfollowed_paths(core.database))) old_paths[id] = std::move(path);
      folder_followed = VEL_TRY(follow_service_moves(core, root, files, seen, sends, old_paths)) || folder_followed;
    }
  }
  // Followed as far as it goes, and only now: until the second follow the store keeps where each entry
  // the first could not move stands. An entry left where it was is the scan's to compare from now on;
  // one left aside (it could not step back) keeps its place in the store, so the scan never takes it
  // for a change here and the next pull follows it from there. So does one whose deletion here still
  // waits (held for the user's word): put back where it stood, it follows then.
  std::vector<std::string> aside;
  for (const auto& [id, path] : old_paths)
    if (is_follow_aside_name(std::string_view(path).substr(path.rfind('\\') + 1))) aside.push_back(path);
  if (auto unfollowed = VEL_TRY(list_unfollowed_paths(core.database)); !unfollowed.empty()) {
    std::unordered_set<std::string> deleted_here;
    for (const auto& job : VEL_TRY(list_pending_mutations(core.database)))
      if (job.type == MutationType::Delete && job.item_id) deleted_here.insert(*job.item_id);
    for (auto& [id, path] : unfollowed)
      if (deleted_here.contains(id)) aside.push_back(std::move(path));
  }
  VEL_CHECK(clear_unfollowed_paths(core.database, aside));
  VEL_CHECK(stop_point(PullPoint::GoneFoldersLeft));
  if (!drive_folder_mounted(core)) VEL_CHECK(make_plain_folders(core, root, sends.waiting_items));

  // What was sent from a folder that followed stands below it where it is now.
  if (folder_followed) sends = VEL_TRY(read_unlisted_sends(core, files));
  PullSummary summary;
  VEL_CHECK(relay_downloads(core, session, root, files, summary.files_not_here));
  VEL_CHECK(agree_local_files(core, session, root, files, sends, relisted, summary.files_not_here, summary.kept_aside));
  // Kept for the files nothing here agreed on yet: whatever left their entry as it was (a drop refused, a
  // job of theirs still waiting), it still shows the version it was shown with.
  if (!relisted.empty()) VEL_CHECK(clear_unfollowed_etags(core.database));
  VEL_CHECK(stop_point(PullPoint::FilesAgreed));

  if (rows_changed() != changed_after_paths) VEL_CHECK(rebuild_relative_paths(core.database));
  (void)reconcile_local_orphans(core, root);
  VEL_CHECK(mark_sync_successful(core.database));
  return summary;
}

}  // namespace velmora::core
