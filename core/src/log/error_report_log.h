// The desktop program's one logger: entries appended to desktop-error-report.log in the desktop data
// folder, which the desktop settings and the VPN preferences share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::core {

inline constexpr const char* kErrorReportLogName = "desktop-error-report.log";

// `Kossam` under LOCALAPPDATA (taken unchanged), else under the system temporary folder. Creates nothing.
std::filesystem::path desktop_data_dir();

// desktop-error-report.log in desktop_data_dir().
std::filesystem::path error_report_log_path();

// Appends one entry in a single write, creating the folder and the file when missing. Fails with
// the system's text; callers inside the program ignore the failure.
Status append_error_report(std::string_view level, std::string_view target, std::string_view message,
                           std::optional<std::string_view> details = std::nullopt);

}  // namespace velmora::core
