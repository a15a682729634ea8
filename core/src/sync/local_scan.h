// The local change scan: a depth-first walk of the drive folder that queues a "create_folder" job for
// every folder and an "upload" job for every file the database does not know. It only adds: edits,
// deletions and renames reach the queue elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Lower-cased relative paths ("\"-joined) of every live item that has one.
using KnownPathSet = std::unordered_set<std::string>;

Result<KnownPathSet> build_known_path_set(const CoreDatabase& database, const std::filesystem::path& root);

// The relative path of an entry as the scan and the orphan walk compare it: "\"-joined display text.
// Names holding "\" have no such form (they would read as two segments) and are left alone by both walks.
bool has_relative_form(std::string_view name);

Status scan_local_changes(const DesktopCore& core);
// Scans `directory` (the root itself or a folder below it); `relative` is its "\"-joined display path
// below the root, empty for the root.
Status scan_local_folder(const DesktopCore& core, const std::filesystem::path& root,
                         const std::filesystem::path& directory, const std::string& relative,
                         const KnownPathSet& known);

}  // namespace velmora::core
