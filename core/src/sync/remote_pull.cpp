// The pull's ten steps; each awaits one request at a time and stops at the first failure that fails it.
#include "core/src/sync/remote_pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>

#include "base/os_error.h"
#include "base/uuid.h"
#include "core/src/drive_service/drive_session_registration.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/sync/drive_folder.h"
#include "core/src/sync/drive_requests.h"
#include "core/src/sync/local_reconcile.h"

namespace velmora::core {

namespace {

bool is_relay_folder_itself(std::string_view relative) { return equals_ascii_folded(relative, "nembra"); }

bool is_inside_relay_folder(std::string_view relative) {
  // The backslash is part of the prefix, so "nembra2\a" is not taken for relay content, and the
  // relay folder's own path does not match either.
  return unicode_lower(relative).starts_with("nembra\\");
}

bool in_relay_area(std::string_view relative) {
  return is_relay_folder_itself(relative) || is_inside_relay_folder(relative);
}

// Takes each folder not seen yet into the walk, in reply order.
void take_folders(std::vector<KossamFolder>& reply, std::unordered_set<std::string>& seen,
                  std::vector<KossamFolder>& walked, std::deque<std::optional<std::string>>& queue) {
  for (auto& folder : reply) {
    // An id that was already taken is skipped. A folder listed twice is therefore walked once, and
    // folders that name each other as parents cannot keep the walk going.
    if (!seen.insert(folder.id).second) continue;
    // The id is copied into the queue before the next line moves the folder away.
    queue.emplace_back(folder.id);
    walked.push_back(std::move(folder));
  }
}

// Cleans up on each early return of the download: an open descriptor is closed, and the file is
// removed unless keep is set. An empty path means there is nothing to remove.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Status relay_downloads(const DesktopCore& core, const DriveSession& session, const std::vector<KossamFile>& files) {
  const auto root = local_drive_root(core);
  for (const auto& file : files) {
    // A state other than "synced", including "failed", is downloaded again on the next pull.
    if (file.storage_tier != kRelayStorageTier || file.local_sync_state == "synced") continue;
    // The target path comes from the stored row, not from the listing, so the rows and their
    // relative paths have to be written before this function runs.
    auto item = VEL_TRY(read_item(core.database, root, file.id));
    if (!item || item->is_folder) continue;
    if (!is_inside_relay_folder(item->relative_path)) continue;
    auto local = safe_local_item_path(root, item->relative_path);
    if (!local) continue;
    // The row says Syncing while the transfer runs. A database error ends the pull, but a failed
    // download is just recorded below and the loop goes on to the next file.
    VEL_CHECK(update_item_local_state(core.database, file.id, LocalState::Syncing));
    auto downloaded = download_relay_file(core, session, file.id, *local);
    if (downloaded) {
      // Hydrated is stored once the file is in place under its final name. soft_trash_file reads
      // this state and then moves the file to the trash instead of unlinking it.
      VEL_CHECK(update_item_local_state(core.database, file.id, LocalState::Hydrated));
      VEL_CHECK(update_item_local_sync_state(core.database, file.id, "synced"));
      (void)set_drive_file_local_sync(core, session, file.id, "synced");
    } else {
      (void)update_item_local_state(core.database, file.id, LocalState::Error);
      (void)update_item_local_sync_state(core.database, file.id, "failed");
      (void)set_drive_file_local_sync(core, session, file.id, "failed");
    }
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

// Counts separators, so "a" has depth 0 and "a\b\c" has depth 2.
size_t depth_of(const std::string& relative) { return static_cast<size_t>(std::count(relative.begin(), relative.end(), '\\')); }

}  // namespace

Status download_relay_file(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const std::filesystem::path& local_path) {
  if (local_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(local_path.parent_path(), ec);
    if (ec) return Error(ec.message()).context("create hydrated file parent directory");
  }
  auto reply = VEL_TRY(request_drive_download(core, session, file_id));
  const auto fallback = fallback_stream_address(reply.fallback_backend_stream, session.kossam_base_url);

  TempFile temp;
  // The part file lies in the target's own directory, so the final rename stays within one file
  // system and replaces the target in one step.
  temp.path = local_path.parent_path() / (".~kossam-" + new_uuid_v4() + ".part");
  temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (temp.fd < 0) {
    // With O_EXCL a failed open may mean the name belongs to something else, so the path is
    // cleared to keep the destructor from removing it.
    temp.path.clear();
    return os_error(errno).context("write hydrated Kossam file");
  }

  bool have_bytes = false;
  if (reply.download) {
    auto status = fetch_signed_download_to(core, reply.download->url, temp.fd);
    // A completed request with a status outside 200 to 299 does not count, as its body may be an
    // error page that was written to the file.
    have_bytes = status.ok() && *status >= 200 && *status <= 299;
    // Truncating does not move the write offset. After a 300-byte error body, the fallback would
    // start at offset 300 and leave 300 zero bytes in front, so the offset is reset too.
    if (!have_bytes && (::ftruncate(temp.fd, 0) != 0 || ::lseek(temp.fd, 0, SEEK_SET) != 0))
      return os_error(errno).context("write hydrated Kossam file");
  }
  if (!have_bytes) {
    VEL_CHECK(fetch_fallback_stream_to(core, session, fallback, temp.fd)
                  .context("download Kossam file through backend fallback"));
  }
  // The data is flushed before the rename, so a crash does not leave the final name on a file with
  // missing content.
  if (::fsync(temp.fd) != 0) return os_error(errno).context("write hydrated Kossam file");
  ::close(temp.fd);
  // Marks the descriptor as closed, so the destructor does not close a number that may have been
  // handed out again.
  temp.fd = -1;
  if (::rename(temp.path.c_str(), local_path.c_str()) != 0) return os_error(errno).context("write hydrated Kossam file");
  temp.keep = true;
  return {};
}

Status pull_remote_tree(const DesktopCore& core) {
  const DriveSession session = VEL_TRY(ensure_drive_session(core));

  std::unordered_set<std::string> seen;
  std::vector<KossamFolder> walked;
  std::deque<std::optional<std::string>> queue;
  // The empty entry stands for the top level, so it is listed even when the bootstrap reply has no
  // folders.
  queue.emplace_back(std::nullopt);
  auto bootstrap = VEL_TRY(fetch_drive_bootstrap(core, session));
  take_folders(bootstrap, seen, walked, queue);
  while (!queue.empty()) {
    auto parent = std::move(queue.front());
    queue.pop_front();
    auto listed = VEL_TRY(list_drive_folders(core, session, parent));
    take_folders(listed, seen, walked, queue);
  }

  std::vector<KossamFile> files = VEL_TRY(list_drive_files(core, session, std::nullopt));
  for (const auto& folder : walked) {
    auto listed = VEL_TRY(list_drive_files(core, session, folder.id));
    std::move(listed.begin(), listed.end(), std::back_inserter(files));
  }

  // Must run before the upserts: the first parentless folder called "folders", in any ASCII case,
  // takes the default name and adopts files whose folder id is missing, empty or not among the
  // folders seen.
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
  for (const auto& file : files) remote_ids.insert(file.id);
  // Both flags are set before unsafe names are dropped. An empty listing switches off the matching
  // clean-up below, so it is not read as "everything was deleted".
  const bool listed_files = !files.empty();
  const bool listed_folders = !walked.empty();
  drop_unsafe_names(walked, "folder name");
  drop_unsafe_names(files, "file name");

  // The order matters: relative paths are built from the stored rows, and both the folder creation
  // and the relay downloads read those paths.
  VEL_CHECK(upsert_folder_item(core.database, walked));
  VEL_CHECK(upsert_file_item(core.database, files));
  VEL_CHECK(rebuild_relative_paths(core.database));
  VEL_CHECK(create_local_folders(core));

  VEL_CHECK(relay_downloads(core, session, files));

  if (listed_files) {
    const auto root = local_drive_root(core);
    auto rows = VEL_TRY(list_active_file_paths(core.database));
    for (const auto& [id, relative] : rows) {
      // Relay files are left alone here even when the listing lacks them.
      if (remote_ids.contains(id) || in_relay_area(relative)) continue;
      (void)soft_trash_file(core, root, relative, id);
    }
  }
  if (listed_folders) {
    const auto root = local_drive_root(core);
    auto rows = VEL_TRY(list_active_folder_paths(core.database));
    // Deepest folders go first, so "a\b" is handled before "a". A parent whose children have just
    // left can then be empty and removed by rmdir instead of being moved to the trash.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ItemPath& a, const ItemPath& b) { return depth_of(a.second) > depth_of(b.second); });
    for (const auto& [id, relative] : rows) {
      if (seen.contains(id)) continue;
      // For relay folders just the row is deleted; the directory on disk is not touched by this
      // step.
      if (in_relay_area(relative))
        (void)delete_item(core.database, id);
      else
        (void)soft_trash_folder(core, root, relative, id);
    }
  }

  // Paths are rebuilt after the deletions because the orphan walk compares the disk with them. Its
  // own result is ignored, so a failure there does not stop the pull from being marked successful.
  VEL_CHECK(rebuild_relative_paths(core.database));
  (void)reconcile_local_orphans(core, local_drive_root(core));
  return mark_sync_successful(core.database);
}

}  // namespace velmora::core
