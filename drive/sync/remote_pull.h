// The pull of a sync cycle: the remote folder tree walked breadth-first, every folder and file stored,
// relay-tier files downloaded and reported, vanished items soft-trashed and local orphans removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "core/src/db/item_store.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/file_download.h"

namespace velmora::core {

inline constexpr const char* kDefaultFolderName = "Default Folder";
inline constexpr const char* kRelayStorageTier = "nembra_relay";

// What a pull could not bring here: files listed there whose bytes are not in the folder (a download
// that failed, or none possible yet), so the status never calls the drive up to date while they wait.
struct PullSummary {
  uint32_t files_not_here = 0;
  // A download gave way to bytes written here meanwhile, now a conflicted copy no scan has seen yet.
  bool kept_aside = false;
};

Result<PullSummary> pull_remote_tree(const DesktopCore& core);

// A path below `root` as the store writes it ("\\"-joined); empty for the root itself or a path outside.
std::string stored_path_below(const std::filesystem::path& root, const std::filesystem::path& path);

// The entry a download was decided on: its stamp as read then, or none when nothing stood there.
struct SeenEntry {
  std::optional<LocalStamp> stamp;
};

// Where a stop of the program leaves a pull's work half done, in the order the pull passes them (the
// first file brought here stops amid the downloads, the first entry stepped aside for its follow amid the
// follow). Tests stop every pull right after one of them (it fails there, nothing after it runs), as a
// stop of the program there would; none by default.
enum class PullPoint {
  None,
  ListingStored,
  GoneFilesLeft,
  EntryAside,
  EntriesFollowed,
  FoldersTrashed,
  GoneFoldersLeft,
  FileBrought,
  FilesAgreed
};
void stop_pulls_at(PullPoint point);
// Run with the entry's name between the pull's decision to drop a placeholder's content and the drop,
// as a user's write could land there; none by default.
void before_pull_drops(std::function<void(std::string_view)> hook);

// Downloads one file to a temporary name beside its place and, once its length and digest match
// `expected` and it is synced, renames it into place; a mismatch leaves the earlier copy as it was. The folders of
// the stored path are opened (made when missing) from the open root before the request, one level at
// a time and never through a link; the file is made and renamed relative to its open folder.
// With `seen`, the entry is replaced only while it still is what the decision saw: one written here
// meanwhile stays, and the download fails with "Kossam file changed here during its download".
Status download_relay_file(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const FolderHandle& root, std::string_view relative_path,
                           const SeenEntry* seen = nullptr);
// The same into an open place.
Status download_into_place(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const LocalItemPlace& place,
                           const SeenEntry* seen = nullptr);
// The same where `seen` stood at the place when the download was decided (none: nothing). Whatever
// stands there by the time the checked file is put in place and is not that entry (the user wrote it
// meanwhile) is kept beside it as a conflicted copy (`kept_aside` tells it); the swap itself is one
// atomic exchange.
Status download_into_place(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const LocalItemPlace& place,
                           const std::optional<LocalStamp>& seen, bool* kept_aside = nullptr);
// The same for `local_path` below the current drive root.
Status download_relay_file(const DesktopCore& core, const DriveSession& session, std::string_view file_id,
                           const ExpectedContent& expected, const std::filesystem::path& local_path);

}  // namespace velmora::core
