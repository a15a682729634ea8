// The services' shared data folder ("VelmoraAI" under the machine-wide program data) and the
// access rule for what lies in it: root and the group "velmora" may read, nobody else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/known_folders.h"

namespace velmora::service {

// Desktop users join this group to read the services' token files.
inline constexpr const char* kSharedGroup = "velmora";

// ProgramData (unchanged) when set, else /var/lib, joined with "VelmoraAI". Creates nothing.
std::filesystem::path service_data_dir(const platform::EnvLookup& env = platform::process_env);

// Creates the folder and missing parents; the folder itself gets mode 0750 and, where the group
// exists, the group "velmora". A symbolic link in its place is refused.
Status ensure_shared_folder(const std::filesystem::path& folder);

// Writes a whole file in place (created or truncated) with the given mode, without following a
// symbolic link at the path; where the group exists and the mode grants group access, the file
// gets the group "velmora". Errors are the system's text.
Status write_shared_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The same through a temporary file in the same folder renamed over the path.
Status write_shared_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace velmora::service
