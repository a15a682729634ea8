// The last state both sides agreed on, as the local side sees it: an entry's stamp (size,
// modification time, inode), its identity mark, and the name a local edit keeps when the service
// changed the same file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "core/src/db/item_store.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

LocalStamp stamp_of(const struct stat& st);
// The stamp of the entry `name` of an open folder (never through a link); none when it is missing.
std::optional<LocalStamp> read_local_stamp(const FolderHandle& folder, std::string_view name);

// The item a local entry is marked as (none without a mark); never through a link.
std::optional<std::string> read_local_identity(const FolderHandle& folder, std::string_view name);

// Whether the entry `name` was made after an item was agreed on at change time `agreed_ctime_ns`: a new
// file or folder that took a deleted entry's inode number (as `rm -r A; mkdir B` may) is not that item,
// whose entry was born before. Where the file system gives no birth time, or no change time was agreed,
// the inode decides alone (false).
bool born_since_agreed(const FolderHandle& folder, std::string_view name, int64_t agreed_ctime_ns);
// The same for the entry at `entry`, a path the caller's own walk found.
bool born_since_agreed(const std::filesystem::path& entry, int64_t agreed_ctime_ns);

// Whether the entry `name` holds only bytes the drive layer is fetching (or failed to fetch): a
// placeholder still marked dehydrated while the mount serves the folder. Every write through the mount
// waits for the whole file or replaces it, and either takes the mark away, so such bytes are never an
// edit. Without the mount the user writes the files directly, and the mark says nothing of them.
bool holds_only_fetched_bytes(const DesktopCore& core, const FolderHandle& folder, std::string_view name);

// The digest an upload's job payload keeps ("sha256"), once the upload was about to be sent.
std::optional<std::string> sent_payload_digest(std::string_view payload_json);
// The conflicted name an edit's job was about to send those bytes under ("sentAs"), if it was.
std::optional<std::string> sent_payload_name(std::string_view payload_json);
// The id the service listed that upload's completed send under ("sentId"), where the push looked it up.
std::optional<std::string> sent_payload_id(std::string_view payload_json);
// The folder that upload went into ("folderId"; "" the top when the payload names none). None when the
// payload is no object or names it as anything but a string: it tells no folder.
std::optional<std::string> sent_payload_folder(std::string_view payload_json);

// Marks a local entry as the service item `id`, so the change notifications carry it. A file system
// without extended attributes leaves it unmarked: the stored agreed state still identifies it.
void mark_local_identity(const FolderHandle& folder, std::string_view name, std::string_view id);
// A conflicted copy is a file of its own: it no longer carries the identity of the item it gave way to.
void clear_local_identity(const FolderHandle& folder, std::string_view name);

// Whether the folder `name` of an open folder is another folder than the stored folder `id`, agreed
// on at `agreed_inode`: another inode without that folder's mark (the agreed folder was moved or
// removed here and a new one made at its path). False while nothing was agreed on, or when missing.
bool is_another_folder(const FolderHandle& folder, std::string_view name, std::string_view id,
                       uint64_t agreed_inode);

// A placeholder's old content dropped for the service's new version: the file becomes `size` bytes
// with no data and the dehydrated mark, so the next read fetches it. An entry without the layer's
// placeholder mark is left as it is, and fails, as does one open for writing or whose stamp is no longer
// `seen` (what the decision to drop it saw). Errors are the system's text.
Status drop_local_content(const FolderHandle& folder, std::string_view name, int64_t size, const LocalStamp& seen);

// "name (conflicted copy YYYY-MM-DD HHMMSS).ext" at the clock's UTC time; the extension is what
// follows the last dot of a name that does not begin with it.
std::string conflict_copy_name(std::string_view name);
// What every conflicted copy of `name` begins with: "name (conflicted copy ".
std::string conflict_copy_prefix(std::string_view name);
// The same, made free of `taken` names: a conflict of the same name within the same second gets
// " (2)", " (3)" ... before the extension.
std::string conflict_copy_name(std::string_view name, const std::function<bool(const std::string&)>& taken);

}  // namespace velmora::core
