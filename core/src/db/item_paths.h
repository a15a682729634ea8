// Rebuilding of `items.relative_path`: every live item's path below the local drive folder, from its chain
// of parents, with names cleaned for the file system and made unique among siblings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/src/db/core_database.h"

namespace velmora::core {

// Deepest recursion of the walk; the top level is handled at depth 0, so 129 levels get paths.
inline constexpr int kMaxItemPathDepth = 128;

// Whether the drive folder holds an item whose path changes at its new path already, or still at the
// old one (a listing of the service's renames and moves, which the pull's follow has yet to carry out).
enum class PathChange { FolderHolds, FolderToFollow };

// Recomputes and writes the path of every item reachable from the top level, under the database lock.
// Unreached items (missing parent, cycles, too deep) keep the path they had. With FolderToFollow an
// item whose path changes keeps the path its entry stands at here as its `unfollowed_path` (the first
// one, over stops), until clear_unfollowed_paths; an item new to the store below a folder that stands
// elsewhere stands below that folder.
Status rebuild_relative_paths(const CoreDatabase& database, PathChange change = PathChange::FolderHolds);
// Where the entry of an item new to the store stands here, before the rebuild derives its path: a
// rebuild with FolderToFollow then keeps it as the item's unfollowed path when the derived one differs.
// An item already stored keeps its path.
Status place_new_item(const CoreDatabase& database, std::string_view id, std::string_view relative_path);
// Where the entries of items stand here away from their stored paths (a folder renamed here, the
// service took the rename and no listing showed it yet): kept as their unfollowed paths before a
// listing is stored, so a stop before the pull follows it still knows each entry where it stands.
// (id, path) pairs; a path that is the stored one keeps none.
Status place_unfollowed_items(const CoreDatabase& database, const std::vector<std::pair<std::string, std::string>>& places);
// (id, path its entry stands at here) of every live item the folder has not followed yet.
Result<std::vector<std::pair<std::string, std::string>>> list_unfollowed_paths(const CoreDatabase& database);
// The folder followed the listing (or gave up following it): every item stands at its path, but for
// those whose entries still stand at or below one of `kept` (stepped aside, not back yet).
Status clear_unfollowed_paths(const CoreDatabase& database, const std::vector<std::string>& kept = {});

// The name used on disk: reserved characters and controls become "_", white space is trimmed from both
// ends, then trailing dots go; nothing left gives "Untitled". Expects UTF-8.
std::string clean_item_name(std::string_view name);

}  // namespace velmora::core
