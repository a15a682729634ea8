// The local side of a pull: items that vanished remotely leave the drive folder without losing local
// content (soft-trash), stray placeholders and empty folders go (orphan walk), and every folder item of
// the relay folder gets a real directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/sync/local_scan.h"

namespace velmora::core {

// "%Y%m%dT%H%M%S%3f" of the clock's UTC time, "__", and the relative path with "\" and "/" as "__".
std::string soft_trash_name(std::string_view relative_path);

// True for an entry that holds nothing but what the drive service has: a placeholder that was never
// hydrated (placeholder mark and no allocated data). Everything else holds local content.
bool is_unhydrated_placeholder(const std::filesystem::path& path);
// The same for the entry `name` of an open folder; a link is never one.
bool is_unhydrated_placeholder(const FolderHandle& folder, std::string_view name);
// The same for a file already open, with its stat read from that descriptor.
bool is_unhydrated_placeholder(int fd, const struct stat& st);
// Whether the entry holds none of the user's bytes. Behind the mount every write of the user's takes the
// dehydrated mark away first (a truncation too, which may leave the file all holes), so there the mark
// alone tells; in a plain folder, whose writes leave marks alone, an unhydrated placeholder.
bool holds_none_of_the_users_bytes(const DesktopCore& core, const FolderHandle& folder, std::string_view name);

// Soft-trash of one stored item: the item is reached from the open root one folder at a time and
// renamed into the trash folder through the open folders, so a folder swapped for a link cannot
// redirect it. A refused path or a missing item only drops the row.
Status soft_trash_file(const DesktopCore& core, const FolderHandle& root, std::string_view relative_path,
                       std::string_view id);
Status soft_trash_folder(const DesktopCore& core, const FolderHandle& root, std::string_view relative_path,
                         std::string_view id);
// The same below the drive root at `root`, opened first.
Status soft_trash_file(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                       std::string_view id);
Status soft_trash_folder(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                         std::string_view id);

// The orphan walk: every folder is opened from its parent without following a link, and each
// removal is made relative to the open folder. Failure: "read Kossam directory for orphans" (a
// folder) or "read Kossam orphan entry" (a listing).
Status reconcile_local_orphans(const DesktopCore& core, const std::filesystem::path& root);
Status reconcile_local_orphans(const DesktopCore& core, const FolderHandle& root);
Status remove_local_orphans(const DesktopCore& core, const FolderHandle& directory, const std::string& relative,
                            const KnownPathSet& known);

// The relay folders and a directory for every stored folder inside the relay folder, each made
// relative to its open parent. Failure: "create Nembra directory <path>".
Status create_local_folders(const DesktopCore& core);
Status create_local_folders(const DesktopCore& core, const FolderHandle& root);

}  // namespace velmora::core
