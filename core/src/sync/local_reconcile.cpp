// Soft-trash, the orphan walk and the relay directories.
#include "core/src/sync/local_reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/src/db/item_store.h"
#include "core/src/sync/drive_folder.h"
#include "core/src/sync/local_directory.h"
#include "platform/file_attributes.h"

namespace velmora::core {

namespace {

std::string display(const std::filesystem::path& path) { return to_lossy_utf8(path.string()); }

// A rename moves a file, a link or a whole folder with its contents in one step, so on failure the
// entry is still at its old place and the caller can keep its row.
Status move_into_trash(const std::filesystem::path& root, const std::filesystem::path& local,
                       std::string_view relative_path, const char* context) {
  auto trash = VEL_TRY(ensure_trash_dir_under(root));
  const auto target = trash / soft_trash_name(relative_path);
  if (::rename(local.c_str(), target.c_str()) != 0) {
    return os_error(errno).context(std::string(context) + " from " + display(local) + " to " + display(target));
  }
  return {};
}

}  // namespace

std::string soft_trash_name(std::string_view relative_path) {
  const auto now = clock().now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t seconds = millis / 1000;
  int64_t fraction = millis % 1000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For -1
  // ms, seconds 0 and fraction -1 become seconds -1 and fraction 999, which fits the three digits
  // printed below.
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
  // Replacing both separators keeps the result a single path component, so the entry lands
  // directly in the trash folder: "docs\a.txt" ends as "docs__a.txt".
  for (char c : relative_path) {
    if (c == '\\' || c == '/')
      name += "__";
    else
      name += c;
  }
  return name;
}

bool is_unhydrated_placeholder(const std::filesystem::path& path) {
  auto attributes = platform::read_file_attributes(path, true);
  // Attributes that cannot be read count as "not a placeholder". Callers delete on true, so each
  // doubtful case here answers false and the entry is kept or moved to the trash.
  if (!attributes || !attributes->placeholder) return false;
  struct stat st {};
  // stat follows links and would judge the target, so callers rule links out first:
  // soft_trash_file through lstat, the orphan walk through the entry kind.
  if (::stat(path.c_str(), &st) != 0) return false;
  // The block count is used instead of the size, because a file can show a non-zero size while no
  // data is allocated for it.
  return S_ISREG(st.st_mode) && st.st_blocks == 0;
}

Status soft_trash_file(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                       std::string_view id) {
  // A path that cannot be placed under the root is not touched on disk; just the row goes.
  auto local = safe_local_item_path(root, relative_path);
  if (!local) return delete_item(core.database, id);
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still counts as present and is
  // moved to the trash.
  if (::lstat(local->c_str(), &st) != 0) return delete_item(core.database, id);
  // A placeholder the user hydrated, or one whose row says so, holds local content: it goes to the trash.
  auto item = read_item(core.database, root, id);
  // A failed read or a missing row leaves this false, and the decision then rests on what the disk
  // shows.
  const bool hydrated = item.ok() && *item && (*item)->local_state == LocalState::Hydrated;
  if (!S_ISLNK(st.st_mode) && !hydrated && is_unhydrated_placeholder(*local)) {
    (void)::unlink(local->c_str());
    return delete_item(core.database, id);
  }
  // The row is deleted after the move, not before. If the move fails the function returns here
  // with the row intact, so a later pull can find the item again.
  VEL_CHECK(move_into_trash(root, *local, relative_path, "soft-trash move"));
  return delete_item(core.database, id);
}

Status soft_trash_folder(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                         std::string_view id) {
  auto local = safe_local_item_path(root, relative_path);
  if (!local) return delete_item(core.database, id);
  struct stat st {};
  if (::lstat(local->c_str(), &st) != 0) return delete_item(core.database, id);
  // rmdir succeeds on an empty directory alone, which makes the emptiness test and the removal one
  // step. A folder with contents, or a link in its place, fails here and is moved to the trash as
  // it is.
  if (::rmdir(local->c_str()) == 0) return delete_item(core.database, id);
  VEL_CHECK(move_into_trash(root, *local, relative_path, "soft-trash folder move"));
  return delete_item(core.database, id);
}

Status reconcile_local_orphans(const DesktopCore& core, const std::filesystem::path& root) {
  // The set is built once and shared by the whole recursion, so it reflects the rows as they were
  // when the walk began.
  KnownPathSet known = VEL_TRY(build_known_path_set(core.database, root));
  return remove_local_orphans(root, root, std::string(), known);
}

Status remove_local_orphans(const std::filesystem::path& root, const std::filesystem::path& directory,
                            const std::string& relative, const KnownPathSet& known) {
  auto entries = VEL_TRY(list_local_directory(directory, relative.empty(), "read Kossam directory for orphans",
                                              "read Kossam orphan entry"));
  for (const auto& entry : entries) {
    if (!has_relative_form(entry.name)) continue;
    const auto full = directory / entry.name;
    const std::string entry_relative =
        relative.empty() ? to_lossy_utf8(entry.name) : relative + "\\" + to_lossy_utf8(entry.name);
    // The key must be built and lowered as build_known_path_set does it, or known items would look
    // like orphans: "Docs" with "A.txt" gives "docs\a.txt".
    const std::string key = unicode_lower(entry_relative);
    if (entry.kind == LocalEntryKind::Directory) {
      if (is_top_folder_key(key, "trash") || is_top_folder_key(key, "nembra")) continue;
      // Children come first, so a folder emptied by this call can go on the way back up. rmdir
      // refuses a folder that still holds something, which is why its result is ignored. Known
      // folders are walked too, since strays can lie inside them.
      VEL_CHECK(remove_local_orphans(root, full, entry_relative, known));
      if (!known.contains(key)) (void)::rmdir(full.c_str());
      continue;
    }
    if (known.contains(key)) continue;
    if (entry.kind != LocalEntryKind::File) continue;  // links and special files are never ours to remove
    if (is_ignored_local_name(full)) continue;
    if (is_unhydrated_placeholder(full)) (void)::unlink(full.c_str());
  }
  return {};
}

Status create_local_folders(const DesktopCore& core) {
  const auto root = local_drive_root(core);
  VEL_TRY(ensure_relay_folders_under(root));
  auto items = VEL_TRY(list_local_items(core.database, root));
  for (const auto& item : items) {
    if (!item.is_folder) continue;
    // The trailing backslash limits this to items below the relay folder: "Nembra\a" matches,
    // "Nembra" and "Nembra2\a" do not.
    if (!unicode_lower(item.relative_path).starts_with("nembra\\")) continue;
    auto local = safe_local_item_path(root, item.relative_path);
    // An item without a usable local path is skipped, while a directory that cannot be created
    // ends the loop with an error.
    if (!local) continue;
    VEL_CHECK(create_folders(*local).context("create Nembra directory " + display(*local)));
  }
  return {};
}

}  // namespace velmora::core
