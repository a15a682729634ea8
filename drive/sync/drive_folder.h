// The local drive folder: where it lies, its trash and relay folders, the path tests every sync step
// uses to find them, the names the sync leaves alone, and the one place where an item's stored
// relative path (segments joined by "\") becomes a native path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "core/src/db/item_store.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

inline constexpr const char* kTrashFolderName = "Trash";
inline constexpr const char* kRelayFolderName = "Nembra";
inline constexpr const char* kRelaySubfolders[] = {"Pictures", "Videos", "Files"};
// Folders the sync makes get what the umask leaves, as create_directories gives.
inline constexpr mode_t kDriveFolderMode = 0700;  // the drive is private, like the data folder

// Creates the drive root (and its parents); the relay folders are attempted too and their failure is
// dropped. While a mount serves the root, only the relay folders are made, in its content folder.
// Failure: "create local Kossam folder".
Result<std::filesystem::path> ensure_local_drive_folder(const DesktopCore& core);
// Creates Nembra/Pictures, Videos and Files under the root, stopping at the first failure.
Result<std::filesystem::path> ensure_relay_folders(const DesktopCore& core);
Result<std::filesystem::path> ensure_relay_folders_under(const std::filesystem::path& root);
// Creates the trash folder. Failure: "create Kossam Trash directory".
Result<std::filesystem::path> ensure_trash_dir(const DesktopCore& core);
Result<std::filesystem::path> ensure_trash_dir_under(const std::filesystem::path& root);

// The drive root, made when missing (as ensure_local_drive_folder, without the relay folders) and
// opened once; a link as the root itself is followed, as the user may have placed the folder so.
// Everything the sync makes, moves or removes below it is reached through this handle.
// Failure: "create local Kossam folder".
// The drive folder as the sync reaches it: the content folder while a layer serves the drive folder
// from one (a mount's backing folder), so the program's own moves and writes never pass through the
// mount and come back as the user's changes; the drive folder itself otherwise.
Result<FolderHandle> open_local_drive_folder(const DesktopCore& core);
void set_drive_content_folder(const DesktopCore& core, std::optional<std::filesystem::path> folder);
// The layer that served the drive folder is gone: no scan reads the folder until a layer is set again.
void lose_drive_content_folder(const DesktopCore& core);
// Whether that layer is gone and none set again: the bare folder holds nothing of the drive.
bool drive_folder_lost(const DesktopCore& core);
// Whether a mount serves the drive folder, showing the service's files as placeholders that fetch
// their bytes when read; otherwise the folder is plain and the pull downloads every file into it.
bool drive_folder_mounted(const DesktopCore& core);
Result<FolderHandle> open_drive_folder_at(const std::filesystem::path& root);
// The relay folder and its three sub-folders, made when missing below the open root, never through
// a link. Failures as ensure_relay_folders.
Result<FolderHandle> open_relay_folders(const FolderHandle& root);
// The trash folder, made when missing below the open root, never through a link.
// Failure: "create Kossam Trash directory".
Result<FolderHandle> open_trash_folder(const FolderHandle& root);

// True when the path's first component below `root` is "Trash" / "Nembra" (ASCII letters folded).
// "/" and "\" both separate; repeated separators count as one.
bool is_trash_path(const std::filesystem::path& path, const std::filesystem::path& root);
bool is_relay_path(const std::filesystem::path& path, const std::filesystem::path& root);

// True for the fixed list of system names (ASCII letters folded), a download's temporary file or an
// entry with the system mark.
bool is_ignored_local_name(const std::filesystem::path& path);
// The same judged by the name alone (an item of the store, whose entry may not be here).
bool is_ignored_item_name(std::string_view name);
// The temporary name a download writes beside its target: ".~kossam-<uuid>.part".
inline constexpr std::string_view kDownloadTempPrefix = ".~kossam-";
inline constexpr std::string_view kDownloadTempSuffix = ".part";
bool is_download_temp_name(std::string_view name);
// The name an entry steps aside under while the pull makes a folder in its place: ".~kossam-<uuid>.moving".
inline constexpr std::string_view kFollowAsideSuffix = ".moving";
bool is_follow_aside_name(std::string_view name);
// Removes every download temporary file below the drive root (a download killed midway leaves one);
// run at start-up, before any download can be under way. Folders are opened without following links.
void sweep_download_temp_files(const DesktopCore& core);

// The components of `path` below `root` (both split on "/" and "\"), or none when the path does not
// begin with every component of the root.
std::optional<std::vector<std::string>> components_below_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root);

// True for a name from the drive service that can be one path component: not empty, ".", "..", no "/",
// "\" or NUL, and not a bare drive letter such as "C:".
bool is_safe_drive_name(std::string_view name);

// A stored relative path as a native path under the root. Every segment must be a plain name: empty
// segments, ".", "..", a NUL byte or a leading separator are refused ("unsafe Kossam item path ..."),
// so nothing outside the drive folder is ever reached through a stored path.
Result<std::filesystem::path> native_item_path(const std::filesystem::path& root, std::string_view relative_path);

// Where a stored item lies below the open root: its folder, opened one level at a time from the root
// without following a link, and its own name there.
struct LocalItemPlace {
  FolderHandle parent;
  std::string name;
  std::filesystem::path path;  // parent.path() / name, for texts only
};

// Opens the stored path's parent folders below `root` (made with `create_mode` when missing). A path
// that native_item_path refuses, the root itself, or a link where a folder of the path must be is
// logged and answered with none; other failures are errors. Every move, deletion and creation of the
// sync goes through it, so a folder swapped for a link after a check cannot redirect the change.
Result<std::optional<LocalItemPlace>> open_local_item_place(const FolderHandle& root, std::string_view relative_path,
                                                            std::optional<mode_t> create_mode = std::nullopt);

// The place of the last of `names` below `root`, every name before it opened as a folder from the one
// above (made with `create_mode` when missing); a link where a folder must be is logged as a refused
// `shown` and answered with none. The names must already be plain components.
Result<std::optional<LocalItemPlace>> open_place_below(const FolderHandle& root, std::vector<std::string> names,
                                                       std::string_view shown,
                                                       std::optional<mode_t> create_mode = std::nullopt);

// The sub-folder `name` of `folder` as open_folder gives it, except that a link in its place is
// logged as a refused `relative_path` and answered with none.
Result<std::optional<FolderHandle>> open_item_folder(const FolderHandle& folder, std::string_view name,
                                                     std::string_view relative_path,
                                                     std::optional<mode_t> create_mode = std::nullopt);

// The live item with that id with its local path under the current drive root, or none. A stored path
// that native_item_path refuses is logged and answered as no item.
Result<std::optional<LocalItem>> local_item_path(const DesktopCore& core, std::string_view id);

// Why an entry here is never sent. Its name cannot be held on the service's other systems (a character
// they refuse, a control character, white space at either end, a trailing dot, text that is not UTF-8):
// the pull would show it here again under its cleaned name, a second entry. Or the drive keeps the name
// for itself at the top: the trash and relay folders' names in any letter case (but the folders
// themselves), and "folders", which the pull shows as the default folder.
enum class NameRefusal { NotHeldElsewhere, Reserved };
std::optional<NameRefusal> refused_drive_name(std::string_view name, bool at_top, bool is_folder);
// How the status names a refused entry: its "/"-joined path below the root in quotes (control
// characters and bytes that are not UTF-8 written as escapes), then the reason.
std::string describe_refused_entry(std::string_view slash_path, NameRefusal why);

// Equal when only ASCII letters are folded to lower case.
bool equals_ascii_folded(std::string_view a, std::string_view b);
// True when a "\"-joined relative path's first component is `folder` (lower case; ASCII letters folded).
bool is_top_folder_key(std::string_view key, std::string_view folder);

// Full Unicode lower-casing of UTF-8 text (ill-formed bytes read as U+FFFD first).
std::string unicode_lower(std::string_view text);

// Logs a refused drive name or path under the target "drive.path" (failure to log ignored).
void log_refused_drive_path(std::string_view what, std::string_view text);

}  // namespace velmora::core
