// Directory listing with O_NOFOLLOW and the entry kinds the directory itself reports.
#include "drive/sync/local_directory.h"

#include "base/files.h"

namespace velmora::core {

namespace {

// Without a default case, a kind added to FolderEntryKind later still ends as Other through the
// last return, and compiler switch warnings can point out the gap.
LocalEntryKind local_kind(FolderEntryKind kind) {
  switch (kind) {
    case FolderEntryKind::Directory: return LocalEntryKind::Directory;
    case FolderEntryKind::File: return LocalEntryKind::File;
    case FolderEntryKind::Link: return LocalEntryKind::Link;
    case FolderEntryKind::Other: break;
  }
  return LocalEntryKind::Other;
}

}  // namespace

Result<std::vector<LocalEntry>> list_local_directory(const std::filesystem::path& directory, bool follow_link,
                                                     const char* list_context, const char* entry_context) {
  auto folder = FolderHandle::open(directory, follow_link);
  if (!folder.ok()) return std::move(folder).error().context(list_context);
  // An error here returns before any entry is converted, so the caller gets the whole listing or
  // none of it.
  auto listed = folder->list();
  if (!listed.ok()) return std::move(listed).error().context(entry_context);
  std::vector<LocalEntry> entries;
  entries.reserve(listed->size());
  // The reference is non-const so that each name is moved, not copied; the names in listed must
  // not be read afterwards.
  for (FolderEntry& entry : *listed) entries.push_back({std::move(entry.name), local_kind(entry.kind)});
  return entries;
}

}  // namespace velmora::core
