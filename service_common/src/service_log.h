// The services' log files: one line per entry, only ever appended, in the shared data folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace velmora::service {

// Appends "[<ms>] <LEVEL> <action>: <message>\n" to the file, creating its folder (as the shared
// folder) and the file (0640) when missing. The time comes from velmora::clock().
Status append_log_entry(const std::filesystem::path& log_file, std::string_view level, std::string_view action,
                        std::string_view message);

}  // namespace velmora::service
