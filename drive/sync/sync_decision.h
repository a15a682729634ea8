// How a change here meets a change there: each side's change to an entry since both sides last agreed
// on it, one table from the pair to what is done, and the one way a conflicted copy is written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "core/src/db/item_store.h"

namespace velmora::core {

// What became of the entry here. An edit that also moved it counts as the edit.
enum class LocalChange { Unchanged, Edited, Moved, Deleted, OtherKind };
// What became of the item there. An edit that also moved it counts as the edit.
enum class ServiceChange { Unchanged, Edited, Moved, Deleted };

enum class SyncAction {
  Nothing,                // as agreed on both sides, or gone on both
  TakeServiceVersion,     // the new version comes down
  FollowServiceMove,      // the entry here follows the item
  TrashHere,              // the entry goes to the Trash
  SendEdit,               // the edit goes up, the old item deleted after
  KeepBoth,               // the edit here goes up as a conflicted copy; the name takes the service's version
  SendEditWhereMoved,     // the edit replaces the item where the service put it
  SendAsNew,              // the entry stays and goes up as new
  SendMove,               // the rename or move goes up
  CarryServiceEdit,       // the move here takes the service's edit to the new place
  KeepPlaceHere,          // the change waiting here is sent, and the item keeps its place here
  SendDelete,             // the deletion goes up
  RestoreServiceVersion,  // the deletion is not sent; the service's version comes back
  DeleteWhereMoved,       // the deletion follows the item where the service moved it
  SendNewThenDelete,      // the new entry goes up, the old item deleted only after it
  KeepOldSendNewAside,    // the old item stays; the new entry goes up as a conflicted copy beside it
};

namespace decision_table {
using enum SyncAction;
// Rows: the change here; columns: the change there. Nothing the user wrote is removed unless a copy
// stays in the Trash or on the service, and an edit beats a deletion on the other side.
inline constexpr SyncAction kSyncDecisions[5][4] = {
    //                  there: unchanged      edited                 moved               deleted
    /* unchanged   */ {Nothing,           TakeServiceVersion,    FollowServiceMove,  TrashHere},
    /* edited      */ {SendEdit,          KeepBoth,              SendEditWhereMoved, SendAsNew},
    /* moved       */ {SendMove,          CarryServiceEdit,      KeepPlaceHere,      SendAsNew},
    /* deleted     */ {SendDelete,        RestoreServiceVersion, DeleteWhereMoved,   Nothing},
    /* other kind  */ {SendNewThenDelete, KeepOldSendNewAside,   SendNewThenDelete,  SendAsNew},
};
}  // namespace decision_table
using decision_table::kSyncDecisions;

constexpr SyncAction decide(LocalChange here, ServiceChange there) {
  return kSyncDecisions[static_cast<int>(here)][static_cast<int>(there)];
}

// Whether both sides agreed on a version of the stored file. An entry given away as a conflicted copy
// before any was agreed on keeps an agreed state that names none.
bool agreed_on_a_version(const LocalItem& item);
// The version of a stored file the entry here stands for: the one both sides last agreed on, else (a
// placeholder shown before a pull agreed on it, or shown again after its entry was given away) the one
// last listed.
std::pair<std::string_view, int64_t> version_here(const LocalItem& item);
// Whether the bytes of that version ever came here: agreed on, or fetched into the placeholder. A
// placeholder whose fetch failed (a full disk) or never ran held none of them, so what was written over
// it is no edit of that version.
bool version_came_here(const LocalItem& item);

// The listed file (null: gone there) against the version the entry here stands for and the place the
// store has it.
ServiceChange service_change(const KossamFile* listed, const LocalItem& item);
// The same for a folder, whose edit is holding what the agreed state never saw or what changed there
// since (`holds_newer`).
ServiceChange service_change(const KossamFolder* listed, const LocalItem& item, bool holds_newer);

// The entry `entry` of `folder` kept as a conflicted copy of `name` under a name free here and, with
// `taken_there`, there; it no longer carries the mark of the item it gave way to. Gives the new name.
Result<std::string> keep_conflicted_copy(const FolderHandle& folder, std::string_view entry, std::string_view name,
                                         const std::function<bool(const std::string&)>& taken_there = {});

}  // namespace velmora::core
