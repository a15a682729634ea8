// What the placeholder refresh last found in place in the drive folder's content folder: per item, a
// digest of the whole record it stood for, and the content folder (by inode) it was found in. An item
// whose record is still the same needs no look on disk; any other is examined again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "core/src/db/core_database.h"

namespace velmora::core {

// By item id, the record digests of the entries found in place in the content folder with this inode
// (others do not count).
Result<std::unordered_map<std::string, int64_t>> list_shown_entries(const CoreDatabase& database,
                                                                    uint64_t content_inode);
// Records `shown` as found in place in the content folder `content_inode`, and forgets `forgotten`,
// in one transaction.
Status record_shown_entries(const CoreDatabase& database, uint64_t content_inode,
                            std::span<const std::pair<std::string, int64_t>> shown,
                            std::span<const std::string> forgotten);

}  // namespace velmora::core
