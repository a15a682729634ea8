// The services' shared data folder ("VelmoraAI" under the machine-wide program data) and the
// access rule for what lies in it: root and the group "velmora" may read, nobody else. Root runs
// the services, so the folder is trusted only when no other user can change it or its parents, and
// each file in it is read only when it is a plain file of root's, of a bounded size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "platform/known_folders.h"

namespace velmora::service {

// Desktop users join this group to read the services' token files.
inline constexpr const char* kSharedGroup = "velmora";

// What a file of the folder may hold unless its reader says less.
inline constexpr size_t kMaxSharedFileBytes = size_t{1} << 20;

// ProgramData (unchanged) when set, else /var/lib, joined with "VelmoraAI". Creates nothing.
std::filesystem::path service_data_dir(const platform::EnvLookup& env = platform::process_env);

// Root, or the process's own user: a service run by another user (as tests do) trusts itself.
bool is_trusted_owner(uid_t uid);

// The folder, opened from / down one component at a time. Every folder on the way and the folder
// itself must belong to a trusted owner and be writable by no one else (group write only for root's
// group); a folder on the way that others may write passes only with the sticky bit, which keeps
// them from renaming or removing what root owns there. A symbolic link on the way is followed only
// when a trusted owner made it; one in the folder's own place is refused. With `create`, missing folders are made through the checked
// descriptors (0755 on the way, 0750 the folder itself). A refusal names the path that failed.
Result<FolderHandle> open_trusted_folder(const std::filesystem::path& folder, bool create = false);

// Creates the folder and missing parents as open_trusted_folder does, and refuses one that is not
// trusted; the folder itself gets mode 0750 and, where the group exists, the group "velmora".
Status ensure_shared_folder(const std::filesystem::path& folder);

// A service's check of its shared data folder before anything else: made when missing, refused when
// it is not trusted ("shared data folder <path>" above the reason). The caller ends the service;
// its log lies in that folder, so the reason goes to standard error instead.
Status check_service_data_folder(const std::filesystem::path& folder);

// A file of a trusted folder, opened through the folder's descriptor without following a link and
// without blocking (a FIFO never holds the reader), then checked on what was opened: a regular file
// of a trusted owner of at most `max_bytes`. None when the file or its folder does not exist.
Result<std::optional<std::string>> read_shared_file_if_present(const std::filesystem::path& path,
                                                               size_t max_bytes = kMaxSharedFileBytes);
// The same with a missing file an error (the system's text).
Result<std::string> read_shared_file(const std::filesystem::path& path, size_t max_bytes = kMaxSharedFileBytes);

// Writes a whole file in place (created or truncated) with the given mode, without following a
// symbolic link at the path; where the group exists and the mode grants group access, the file
// gets the group "velmora". Errors are the system's text.
Status write_shared_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The same through a temporary file in the same folder renamed over the path.
Status write_shared_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace velmora::service
