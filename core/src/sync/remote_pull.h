// The pull of a sync cycle: the remote folder tree walked breadth-first, every folder and file stored,
// relay-tier files downloaded and reported, vanished items soft-trashed and local orphans removed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "core/src/drive_service/drive_session.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

inline constexpr const char* kDefaultFolderName = "Default Folder";
inline constexpr const char* kRelayStorageTier = "nembra_relay";

Status pull_remote_tree(const DesktopCore& core);

// Downloads one file to a temporary name beside `local_path` and renames it into place.
Status download_relay_file(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const std::filesystem::path& local_path);

}  // namespace velmora::core
