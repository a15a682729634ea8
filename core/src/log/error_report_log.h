// The desktop program's one logger: entries appended to desktop-error-report.log in the desktop data
// folder, which the desktop settings and the VPN preferences share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/config/desktop_paths.h"  // kErrorReportLogName

namespace velmora::core {

// One entry is at most this long; a longer one is cut and ends with kCutMark before its blank line.
inline constexpr size_t kMaxErrorReportEntry = 64 * 1024;
inline constexpr std::string_view kCutMark = " \xE2\x80\xA6 [cut]";
// A log that would grow past this is renamed to "<name>.1" (replacing an older one) first.
inline constexpr uint64_t kErrorReportRollOverSize = 10 * 1024 * 1024;
inline constexpr const char* kErrorReportOlderSuffix = ".1";

// Where entries go from now on: the entry sets it once from the program's folders, before any
// thread starts; tests set their own. Until then every append fails.
void set_error_report_log_path(std::filesystem::path path);
// The file set last; empty when none is.
std::filesystem::path error_report_log_path();

// Appends one entry in a single write, creating the private folder (0700) and the file (0600) when
// missing. URLs in the message and details lose their user information and query values; a long
// entry is cut; a full log rolls over first. Fails with the system's text; callers inside the
// program ignore the failure.
Status append_error_report(std::string_view level, std::string_view target, std::string_view message,
                           std::optional<std::string_view> details = std::nullopt);

}  // namespace velmora::core
