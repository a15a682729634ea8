// The local change scan: a depth-first walk of the drive folder through open folders that compares
// each entry with the last state both sides agreed on and queues each change once: a "create_folder"
// or "upload" job for what is new, an "upload" replacing the item for an edit or a move to another
// folder, a "rename" for a new name, a "delete" for an agreed entry that is gone. A path or item that
// already has a job waiting or running gets no second one; download temporary files are never read.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Relative paths ("\"-joined, letter case kept) of every live item that has one.
using KnownPathSet = std::unordered_set<std::string>;

Result<KnownPathSet> build_known_path_set(const CoreDatabase& database, const std::filesystem::path& root);

// The relative path of an entry as the scan and the orphan walk compare it: "\"-joined display text.
// Names holding "\" have no such form (they would read as two segments): the scan reports them as
// never sent, and the orphan walk leaves them alone.
bool has_relative_form(std::string_view name);

Status scan_local_changes(const DesktopCore& core);

// Called with the path of each folder the walk reads, once it is open and once it is listed: where a
// test changes the folder under the walk, as another program may. `agreed_batch`, when not 0, is how
// many agreed stamps the walk gathers before it hands them to the store's writer (a test's small tree
// then takes that path too).
struct ScanWalkHooks {
  std::function<void(const std::filesystem::path&)> opened, listed;
  size_t agreed_batch = 0;
};
Status scan_local_changes(const DesktopCore& core, const ScanWalkHooks& hooks);

}  // namespace velmora::core
