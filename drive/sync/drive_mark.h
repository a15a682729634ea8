// The drive folder's mark: the proof, asked for before the scan reads anything as deleted, that the
// folder it reads is the one the store agreed with, and not an empty mount point or another folder.
#pragma once

#include "base/files.h"
#include "base/result.h"
#include "core/src/db/item_store.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// The mark is an attribute of the folder the sync reads (the drive folder, or a mount's content
// folder); its expected value lives in the data folder, so a folder marked earlier proves nothing
// once another one was marked.
inline constexpr const char* kDriveMarkAttribute = "user.velmora.drive";
inline constexpr const char* kDriveMarkFileName = "drive-mark";

// What the status says while the folder read is not the drive folder: nothing was sent from it.
inline constexpr const char* kDriveFolderUnprovenText =
    "Kossam did not find its drive folder's mark in the folder it reads (the drive folder is empty, no longer "
    "mounted or another folder), so nothing was changed on the drive. Connect the drive folder and sync again.";

// True when `root` is the drive folder: it carries the recorded mark, or, unmarked, it is the first
// folder synced (nothing agreed on yet) or holds one of the agreed files at its path; such a folder
// is marked now. False for an empty or foreign folder while agreed files exist.
// `items` is the scan's list of the store's items.
Result<bool> prove_drive_folder(const DesktopCore& core, const FolderHandle& root, const ScanItemList& items);

// The plain drive folder, opened before a layer covered it with entries served from a content folder
// of its own: it loses its mark, since once that layer is lost it is an empty folder that would still
// carry it. The content folder proves itself by its agreed files at its first scan.
void unmark_covered_drive_folder(const FolderHandle& plain);

}  // namespace velmora::core
