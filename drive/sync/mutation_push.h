// Carries one queued mutation job to the drive service: folder creation, rename, deletion, the upload
// of a new file to cloud storage, or the registration of a relay-folder file that stays on this PC.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/src/db/drive_items.h"
#include "core/src/auth/drive_session.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// The files of the service's folders as one cycle's pushes listed them, kept up to date as the cycle's
// own new files are sent, so a run of new files into one folder reads its listing once. Only a new
// file's first try reads it; any other job (an edit, a move, a rename, a deletion, a folder, a retry)
// or a failure may change what a folder holds there, and clears it.
class PushListings {
 public:
  const std::vector<KossamFile>* find(const std::optional<std::string>& folder_id) const;
  const std::vector<KossamFile>* keep(const std::optional<std::string>& folder_id, std::vector<KossamFile> files);
  // A file this cycle sent into a listed folder (the service's id for it is not known here).
  void add_sent(const std::optional<std::string>& folder_id, KossamFile file);
  void clear() { folders_.clear(); }

 private:
  std::map<std::optional<std::string>, std::vector<KossamFile>> folders_;
};

// `listings` (none: every upload lists its folder afresh) lives for one cycle's pushes.
Status push_mutation(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                     PushListings* listings = nullptr);

// A deletion not sent yet whose place here holds a file the user wrote since (not the item's own entry
// back, nor a placeholder holding none of the user's bytes, nor the bytes the entry stood for): the item
// edited here, so its upload is queued as the item's edit (once), and the deletion is no more. True then.
Result<bool> deletion_became_edit(const DesktopCore& core, const MutationJob& job);

// A rename job whose entry went back to the item's stored name before it was sent: nothing stands at
// the job's path, and the entry at the stored path is the item's (its agreed inode or its mark).
bool rename_undone_here(const DesktopCore& core, const MutationJob& job);

}  // namespace velmora::core
