// Each side's change read against the agreed state, and the conflicted copy kept beside its item.
#include "drive/sync/sync_decision.h"

#include "drive/sync/agreed_state.h"

namespace velmora::core {

// Reads a listed file or folder against the stored item and moves a conflicting entry aside under
// a free name. Both `service_change` overloads test in a fixed order, missing, edited, then moved,
// so an edit hides a move. The file overload takes its baseline from `version_here`; the folder
// one relies on the caller's `holds_newer`.
bool agreed_on_a_version(const LocalItem& item) { return item.has_agreed_state() && item.synced_size >= 0; }

std::pair<std::string_view, int64_t> version_here(const LocalItem& item) {
  // The view borrows its text from `item`, which must outlive the pair.
  if (agreed_on_a_version(item)) return {item.synced_sha256, item.synced_size};
  return {item.etag, item.size};
}

bool version_came_here(const LocalItem& item) {
  return agreed_on_a_version(item) || item.local_state == LocalState::Hydrated;
}

ServiceChange service_change(const KossamFile* listed, const LocalItem& item) {
  if (!listed) return ServiceChange::Deleted;
  const auto [digest, size] = version_here(item);
  // Sizes count only when a digest is missing on either side; with both present the digest alone
  // decides.
  const bool edited = digest.empty() || listed->sha256.empty() ? listed->size_bytes != size : listed->sha256 != digest;
  if (edited) return ServiceChange::Edited;
  const bool moved = listed->folder_id.value_or("") != item.parent_id.value_or("") || listed->display_name != item.name;
  return moved ? ServiceChange::Moved : ServiceChange::Unchanged;
}

ServiceChange service_change(const KossamFolder* listed, const LocalItem& item, bool holds_newer) {
  if (!listed) return ServiceChange::Deleted;
  if (holds_newer) return ServiceChange::Edited;
  const bool moved = listed->parent_folder_id.value_or("") != item.parent_id.value_or("") || listed->display_name != item.name;
  return moved ? ServiceChange::Moved : ServiceChange::Unchanged;
}

Result<std::string> keep_conflicted_copy(const FolderHandle& folder, std::string_view entry, std::string_view name,
                                         const std::function<bool(const std::string&)>& taken_there) {
  const std::string copy = conflict_copy_name(
      name, [&](const std::string& candidate) { return folder.exists(candidate) || (taken_there && taken_there(candidate)); });
  VEL_CHECK(folder.rename_to(entry, folder, copy).context("keep Kossam conflicted copy"));
  // The mark is cleared under the new name, so this must follow the rename.
  clear_local_identity(folder, copy);
  return copy;
}

}  // namespace velmora::core
