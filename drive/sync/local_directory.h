// Listing one folder of the drive folder for the scan and the orphan walk: the names and kinds of its
// entries, read whole before the caller acts on them. Symbolic links are reported as links and never
// followed, so a loop of links cannot make a walk descend without end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::core {

enum class LocalEntryKind { Directory, File, Link, Other };

struct LocalEntry {
  std::string name;
  LocalEntryKind kind = LocalEntryKind::Other;
};

// Fails with `list_context` over the system error when the folder cannot be opened (a link in its last
// component is refused unless `follow_link` is set), and with `entry_context` when the listing breaks
// off part-way or an entry's kind cannot be read.
Result<std::vector<LocalEntry>> list_local_directory(const std::filesystem::path& directory, bool follow_link,
                                                     const char* list_context, const char* entry_context);

}  // namespace velmora::core
