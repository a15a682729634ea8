// Showing the user a folder or a file in the file manager: a file is selected through the freedesktop
// FileManager1 D-Bus call (run as `gdbus` with an argument vector), and where that call cannot be made
// its folder is opened instead; folders open with `xdg-open`, the path as one argument.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace velmora::platform {

// The file:// URI of an absolute path: every byte other than unreserved ones and "/" as %XX.
std::string file_uri(const std::filesystem::path& path);

// Opens the folder without waiting for the file manager. Start failures carry the system's text.
Status open_folder_in_file_manager(const std::filesystem::path& folder);

// Asks the session's file manager to show the file selected; when the call cannot be made or is
// refused, opens the file's folder. Start failures of that fallback carry the system's text.
Status reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace velmora::platform
