// The text of one log entry, in the desktop program's and the services' formats. Writing the
// files is the loggers' business; these only build the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// "[<ms>] <LEVEL> <target>: <message>\n", then the details and "\n" when they hold anything but
// white space, then "\n" (the empty line that ends the entry). A time before the epoch reads 0.
std::string format_desktop_log_entry(int64_t unix_millis, std::string_view level, std::string_view target,
                                     std::string_view message,
                                     std::optional<std::string_view> details = std::nullopt);

// "[<ms>] <LEVEL> <action>: <message>\n". A time before the epoch reads 0.
std::string format_service_log_entry(int64_t unix_millis, std::string_view level, std::string_view action,
                                     std::string_view message);

}  // namespace velmora
