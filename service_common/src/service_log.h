// The services' log files: one line per entry, only ever appended, in the shared data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::service {

// A log file past this size is moved aside to "<name>.1" (replacing an older one) before the next entry.
inline constexpr std::uintmax_t kServiceLogRollBytes = 10u * 1024 * 1024;

// Appends "[<ms>] <LEVEL> <action>: <message>\n" to the file, creating its folder (as the shared
// folder) and the file (0640) when missing. The time comes from velmora::clock(). Under systemd
// (standard error is the journal's stream) the entry also goes to standard error with its level.
Status append_log_entry(const std::filesystem::path& log_file, std::string_view level, std::string_view action,
                        std::string_view message);

// The journal's "<N>" prefix for a level name: ERROR 3, WARN 4, INFO 6, DEBUG 7 (any other 6).
std::string journal_prefix(std::string_view level);

}  // namespace velmora::service
