// What the placeholder refresh last found in place in the drive folder's content folder: per item, the
// content folder (by inode) its entry was found in. Triggers on the items table forget an item's row
// whenever its record changes or goes, so a row stands for exactly the record it was found with: an
// item with a row needs no look on disk, any other is examined again. New agreed stamps change nothing
// an entry shows, and forget it only when the row stops naming an entry of its own here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"
#include "core/src/db/core_database.h"
#include "core/src/db/item_store.h"

namespace velmora::core {

// A stop waits for at most this many entries' rows; a refresh stopped after its first batch keeps it.
inline constexpr size_t kShownEntriesPerStopCheck = 256;
// What record_shown_entries ends with when `stopped` said so before every entry was written.
inline constexpr const char* kShownEntriesStoppedText = "recording the entries found in place was stopped";

// Records `shown` as found in place in the content folder `content_inode`, and forgets `forgotten`,
// in one transaction. An item whose record is no longer the one given (changed since it was read) is
// not recorded: its entry is examined again. `stopped` is asked after every kShownEntriesPerStopCheck
// entries: once it says so, the entries written so far stay (each stands on its own), `forgotten`
// still goes, and the rest are examined again by the next refresh.
Status record_shown_entries(const CoreDatabase& database, uint64_t content_inode,
                            std::span<const LocalItem* const> shown, std::span<const std::string> forgotten,
                            const std::function<bool()>& stopped = {});

}  // namespace velmora::core
