// The scan's walk: one listing per folder, one hash look-up per entry, database work only for new entries.
#include "core/src/sync/local_scan.h"

#include "base/utf8.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/sync/drive_folder.h"
#include "core/src/sync/local_directory.h"

namespace velmora::core {

Result<KnownPathSet> build_known_path_set(const CoreDatabase& database, const std::filesystem::path& root) {
  auto items = VEL_TRY(list_local_items(database, root));
  KnownPathSet known;
  known.reserve(items.size());
  // Lowering makes paths that differ just in case share one entry. Every look-up has to lower its
  // key the same way, as both walks do.
  for (const auto& item : items) known.insert(unicode_lower(item.relative_path));
  return known;
}

bool has_relative_form(std::string_view name) { return name.find('\\') == std::string_view::npos; }

Status scan_local_changes(const DesktopCore& core) {
  const auto root = local_drive_root(core);
  KnownPathSet known = VEL_TRY(build_known_path_set(core.database, root));
  return scan_local_folder(core, root, root, std::string(), known);
}

Status scan_local_folder(const DesktopCore& core, const std::filesystem::path& root,
                         const std::filesystem::path& directory, const std::string& relative,
                         const KnownPathSet& known) {
  // The drive root may itself be a link the user set up; every folder below it is opened without one.
  auto entries = VEL_TRY(list_local_directory(directory, relative.empty(), "read Kossam local directory",
                                              "read Kossam local entry"));
  // True when a live item has the relay folder's own path. Until then the scan stays out of that
  // folder altogether, so neither it nor its contents are queued as new.
  const bool relay_known = known.contains("nembra");
  for (const auto& entry : entries) {
    if (!has_relative_form(entry.name)) continue;
    const auto full = directory / entry.name;
    const std::string display_name = to_lossy_utf8(entry.name);
    const std::string entry_relative = relative.empty() ? display_name : relative + "\\" + display_name;
    const std::string key = unicode_lower(entry_relative);

    if (is_top_folder_key(key, "trash")) continue;
    if (is_top_folder_key(key, "nembra") && !relay_known) continue;
    if (is_ignored_local_name(full)) continue;

    // A known file needs nothing more, but a known folder is still entered because new entries may
    // lie below it.
    if (known.contains(key)) {
      if (entry.kind == LocalEntryKind::Directory)
        VEL_CHECK(scan_local_folder(core, root, full, entry_relative, known));
      continue;
    }
    // Links and special files are not queued, and since this test comes before the recursion for
    // new folders, a linked folder is not entered either.
    if (entry.kind != LocalEntryKind::Directory && entry.kind != LocalEntryKind::File) continue;

    std::optional<std::string> parent_id;
    if (!relative.empty()) {
      // The parent is looked up by path for each new entry. If it has no row or the read fails,
      // the job is still queued, with its full local path but no parent id.
      auto parent = read_item_by_path(core.database, root, relative);
      if (parent.ok() && *parent) parent_id = (*parent)->id;
    }
    std::optional<std::string> remote_name;
    // The display name may have had bytes replaced, so it is not offered as the remote name.
    // Without one, push_create_folder refuses the job, and upload_file_name rejects the same bytes
    // again for an upload.
    if (is_valid_utf8(entry.name)) remote_name = entry.name;

    if (entry.kind == LocalEntryKind::Directory) {
      // The folder's job is queued before the walk enters it, so jobs for its contents come after
      // it.
      VEL_TRY(enqueue_mutation(core.database, MutationType::CreateFolder, std::nullopt, full, parent_id, remote_name,
                               "{}"));
      VEL_CHECK(scan_local_folder(core, root, full, entry_relative, known));
    } else {
      VEL_TRY(enqueue_mutation(core.database, MutationType::Upload, std::nullopt, full, parent_id, remote_name, "{}"));
    }
  }
  return {};
}

}  // namespace velmora::core
