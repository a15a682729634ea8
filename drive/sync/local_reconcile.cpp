// Soft-trash, the orphan walk and the relay directories.
#include "drive/sync/local_reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::core {

namespace {

std::string display(const std::filesystem::path& path) { return to_lossy_utf8(path.string()); }

Status move_into_trash(const FolderHandle& root, const LocalItemPlace& place, std::string_view relative_path,
                       const char* context) {
  auto trash = VEL_TRY(open_trash_folder(root));
  const std::string target = soft_trash_name(relative_path);
  auto moved = place.parent.rename_to(place.name, trash, target);
  if (!moved) {
    return std::move(moved).error().context(std::string(context) + " from " + display(place.path) + " to " +
                                            display(trash.path() / target));
  }
  return {};
}

// The item's place for a soft-trash; none when the path is refused or the item is not there.
std::optional<LocalItemPlace> existing_item_place(const FolderHandle& root, std::string_view relative_path,
                                                  struct stat& st) {
  auto place = open_local_item_place(root, relative_path);
  if (!place.ok() || !*place || !(*place)->parent.stat_entry((*place)->name, st)) return std::nullopt;
  return std::move(**place);
}

}  // namespace

std::string soft_trash_name(std::string_view relative_path) {
  const auto now = clock().now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t seconds = millis / 1000;
  int64_t fraction = millis % 1000;
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  char millis_text[8];
  std::snprintf(millis_text, sizeof millis_text, "%03d", static_cast<int>(fraction));
  std::string name = std::string(stamp) + millis_text + "__";
  for (char c : relative_path) {
    if (c == '\\' || c == '/')
      name += "__";
    else
      name += c;
  }
  return name;
}

namespace {

// Nothing written since the file was made or dropped: all of it a hole. The block count alone
// misleads where the file's attributes took a block of their own.
bool holds_no_bytes(int dir_fd, const char* name, const struct stat& st, int follow) {
  if (st.st_blocks == 0) return true;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow);
  if (fd < 0) return false;
  const bool hole = ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
  ::close(fd);
  return hole;
}

}  // namespace

bool is_unhydrated_placeholder(const std::filesystem::path& path) {
  auto attributes = platform::read_file_attributes(path, true);
  if (!attributes || !attributes->placeholder) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && holds_no_bytes(AT_FDCWD, path.c_str(), st, 0);
}

bool is_unhydrated_placeholder(const FolderHandle& folder, std::string_view name) {
  struct stat st {};
  if (!folder.stat_entry(name, st) || !S_ISREG(st.st_mode)) return false;
  auto attributes = platform::read_file_attributes(folder.entry_path(name), false);
  return attributes && attributes->placeholder &&
         holds_no_bytes(folder.fd(), std::string(name).c_str(), st, O_NOFOLLOW);
}

bool is_unhydrated_placeholder(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !platform::read_attribute_of(fd, platform::kPlaceholderAttribute)) return false;
  return st.st_blocks == 0 || (::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO);
}

bool holds_none_of_the_users_bytes(const DesktopCore& core, const FolderHandle& folder, std::string_view name) {
  return drive_folder_mounted(core) ? holds_only_fetched_bytes(core, folder, name)
                                    : is_unhydrated_placeholder(folder, name);
}

Status soft_trash_file(const DesktopCore& core, const FolderHandle& root, std::string_view relative_path,
                       std::string_view id) {
  struct stat st {};
  auto place = existing_item_place(root, relative_path, st);
  // A folder at its path is another entry (one that replaced the file here): it is not the file's.
  if (!place || S_ISDIR(st.st_mode)) return delete_item(core.database, id);
  // A placeholder the user hydrated, or one whose row says so, holds local content: it goes to the trash.
  // One the mount still marks as unfetched holds nothing of the user's, whatever its row says or bytes
  // an earlier version's download left in it after the mark (the fetch refused, or cut off by a stop).
  auto item = read_item(core.database, root.path(), id);
  const bool hydrated = item.ok() && *item && (*item)->local_state == LocalState::Hydrated;
  if (!S_ISLNK(st.st_mode) && (!hydrated || drive_folder_mounted(core)) &&
      holds_none_of_the_users_bytes(core, place->parent, place->name)) {
    place->parent.remove_file_quietly(place->name);
    return delete_item(core.database, id);
  }
  VEL_CHECK(move_into_trash(root, *place, relative_path, "soft-trash move"));
  return delete_item(core.database, id);
}

Status soft_trash_folder(const DesktopCore& core, const FolderHandle& root, std::string_view relative_path,
                         std::string_view id) {
  struct stat st {};
  auto place = existing_item_place(root, relative_path, st);
  // A file at its path is another entry (one that replaced the folder here): it is not the folder's.
  if (!place || !S_ISDIR(st.st_mode)) return delete_item(core.database, id);
  if (place->parent.remove_folder(place->name)) return delete_item(core.database, id);
  VEL_CHECK(move_into_trash(root, *place, relative_path, "soft-trash folder move"));
  return delete_item(core.database, id);
}

Status soft_trash_file(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                       std::string_view id) {
  auto opened = FolderHandle::open(root, true);
  if (!opened) return delete_item(core.database, id);  // nothing of the item can be there
  return soft_trash_file(core, *opened, relative_path, id);
}

Status soft_trash_folder(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                         std::string_view id) {
  auto opened = FolderHandle::open(root, true);
  if (!opened) return delete_item(core.database, id);
  return soft_trash_folder(core, *opened, relative_path, id);
}

Status reconcile_local_orphans(const DesktopCore& core, const std::filesystem::path& root) {
  auto opened = FolderHandle::open(root, true);
  if (!opened) return std::move(opened).error().context("read Kossam directory for orphans");
  return reconcile_local_orphans(core, *opened);
}

Status reconcile_local_orphans(const DesktopCore& core, const FolderHandle& root) {
  // The paths alone: reading every item whole cost the walk more than the folders it reads.
  KnownPathSet known;
  {
    auto listings = VEL_TRY(list_item_listings(core.database));
    known.reserve(listings.size());
    for (auto& listing : listings) known.insert(std::move(listing.relative_path));
  }
  // An entry that stands aside from its path until a pull follows it is its item's too.
  for (auto& [id, path] : VEL_TRY(list_unfollowed_paths(core.database))) known.insert(std::move(path));
  // A folder a waiting job names (made, renamed or moved here, its change not sent yet) is the user's,
  // stored or not: its item may have gone there meanwhile, and the change is sent as a new folder.
  const auto jobs_root = local_drive_root(core);
  for (const auto& path : VEL_TRY(list_waiting_job_keys(core.database)).local_paths) {
    auto below = components_below_root(std::filesystem::path(path), jobs_root);
    if (!below || below->empty()) continue;
    std::string relative;
    for (const auto& name : *below) relative += (relative.empty() ? "" : "\\") + name;
    known.insert(std::move(relative));
  }
  return remove_local_orphans(core, root, std::string(), known);
}

namespace {

// A folder carrying the identity of a stored folder stands for it, also where the service has renamed
// or moved that folder since.
bool stands_for_a_folder(const DesktopCore& core, const FolderHandle& folder) {
  const auto id = platform::read_attribute_of(folder.fd(), platform::kIdentityAttribute);
  if (!id || id->empty()) return false;
  auto item = read_item(core.database, local_drive_root(core), *id);
  return item.ok() && *item && (*item)->is_folder;
}

}  // namespace

Status remove_local_orphans(const DesktopCore& core, const FolderHandle& directory, const std::string& relative,
                            const KnownPathSet& known) {
  auto entries = VEL_TRY_CTX(directory.list(), "read Kossam orphan entry");
  for (const auto& entry : entries) {
    if (!has_relative_form(entry.name)) continue;
    // What the scan never sends is the user's alone, whatever is (or is not) stored.
    if (refused_drive_name(entry.name, relative.empty(), entry.kind == FolderEntryKind::Directory)) continue;
    const std::string entry_relative = relative.empty() ? entry.name : relative + "\\" + entry.name;
    const std::string& key = entry_relative;
    if (entry.kind == FolderEntryKind::Directory) {
      if (is_top_folder_key(key, "trash") || is_top_folder_key(key, "nembra")) continue;
      auto sub = VEL_TRY_CTX(directory.open_folder(entry.name), "read Kossam directory for orphans");
      VEL_CHECK(remove_local_orphans(core, sub, entry_relative, known));
      if (!known.contains(key) && !stands_for_a_folder(core, sub)) (void)directory.remove_folder(entry.name);
      continue;
    }
    if (known.contains(key)) continue;
    if (entry.kind != FolderEntryKind::File) continue;  // links and special files are never ours to remove
    if (is_ignored_local_name(directory.entry_path(entry.name))) continue;
    // A placeholder holds none of the user's bytes while it is all hole or, under the mount, while it
    // carries the dehydrated mark (whatever a fetch cut off by a quit or refused left in it); one the
    // user emptied through the mount is theirs.
    if (holds_none_of_the_users_bytes(core, directory, entry.name)) directory.remove_file_quietly(entry.name);
  }
  return {};
}

Status create_local_folders(const DesktopCore& core) {
  auto root = VEL_TRY(open_local_drive_folder(core).context("create Nembra Pictures directory"));
  return create_local_folders(core, root);
}

Status create_local_folders(const DesktopCore& core, const FolderHandle& root) {
  VEL_TRY(open_relay_folders(root));
  // The folders alone, by path: the drive's files need not be read for the few relay folders.
  auto folders = VEL_TRY(list_active_folder_paths(core.database));
  std::erase_if(folders, [](const ItemPath& folder) { return !unicode_lower(folder.second).starts_with("nembra\\"); });
  std::stable_sort(folders.begin(), folders.end(),
                   [](const ItemPath& a, const ItemPath& b) { return a.second.size() < b.second.size(); });
  for (const auto& [id, relative_path] : folders) {
    const std::string text =
        "create Nembra directory " + display(native_item_path(root.path(), relative_path).value_or(root.path()));
    auto place = VEL_TRY_CTX(open_local_item_place(root, relative_path, kDriveFolderMode), text);
    if (!place) continue;
    VEL_TRY_CTX(open_item_folder(place->parent, place->name, relative_path, kDriveFolderMode), text);
  }
  return {};
}

}  // namespace velmora::core
