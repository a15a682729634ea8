// The local side of a pull: items that vanished remotely leave the drive folder without losing local
// content (soft-trash), stray placeholders and empty folders go (orphan walk), and every folder item of
// the relay folder gets a real directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/sync/local_scan.h"

namespace velmora::core {

// "%Y%m%dT%H%M%S%3f" of the clock's UTC time, "__", and the relative path with "\" and "/" as "__".
std::string soft_trash_name(std::string_view relative_path);

// True for an entry that holds nothing but what the drive service has: a placeholder that was never
// hydrated (placeholder mark and no allocated data). Everything else holds local content.
bool is_unhydrated_placeholder(const std::filesystem::path& path);

Status soft_trash_file(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                       std::string_view id);
Status soft_trash_folder(const DesktopCore& core, const std::filesystem::path& root, std::string_view relative_path,
                         std::string_view id);

Status reconcile_local_orphans(const DesktopCore& core, const std::filesystem::path& root);
Status remove_local_orphans(const std::filesystem::path& root, const std::filesystem::path& directory,
                            const std::string& relative, const KnownPathSet& known);

Status create_local_folders(const DesktopCore& core);

}  // namespace velmora::core
