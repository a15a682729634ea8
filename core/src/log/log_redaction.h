// What never goes into a log as written: the user and password part of a URL, and the values of its
// query string (replaced by "…", the names kept so the entry still says what was asked).
#pragma once

#include <string>
#include <string_view>

namespace velmora::core {

inline constexpr std::string_view kRedactedValue = "\xE2\x80\xA6";  // …

// Every http(s) URL in `text` with its user information dropped and its query values replaced.
std::string redact_urls(std::string_view text);


}  // namespace velmora::core
