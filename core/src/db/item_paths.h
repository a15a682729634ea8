// Rebuilding of `items.relative_path`: every live item's path below the local drive folder, from its chain
// of parents, with names cleaned for the file system and made unique among siblings.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/db/core_database.h"

namespace velmora::core {

// Deepest recursion of the walk; the top level is handled at depth 0, so 129 levels get paths.
inline constexpr int kMaxItemPathDepth = 128;

// Recomputes and writes the path of every item reachable from the top level, under the database lock.
// Unreached items (missing parent, cycles, too deep) keep the path they had.
Status rebuild_relative_paths(const CoreDatabase& database);

// The name used on disk: reserved characters and controls become "_", white space is trimmed from both
// ends, then trailing dots go; nothing left gives "Untitled". Expects UTF-8.
std::string clean_item_name(std::string_view name);

}  // namespace velmora::core
