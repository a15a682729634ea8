// Calendar text of Unix times in UTC: RFC 3339 writing and strict reading, and the compact
// digits form used in the names of moved-aside files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// "2026-12-13T17:54:00+00:00": whole seconds, offset written +00:00. None outside the years
// 0001 to 9999, which the form cannot carry; times before 1970 are fine.
std::optional<std::string> format_rfc3339_utc(int64_t unix_seconds);

// Reads an RFC 3339 date-time ("T", "t" or one blank between date and time; optional fraction
// of which the first nine digits count; offset "Z", "z" or +HH:MM / -HH:MM / U+2212 HH:MM within
// 23:59; second 60 counts as 59) and gives its Unix time in whole seconds, the fraction dropped.
// None for anything else: a missing offset, a day or time that does not exist, trailing text.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// "%Y%m%d%H%M%S" in UTC, e.g. "20261213175152". Years beyond 9999 or before 0 carry a sign.
std::string format_utc_compact(int64_t unix_seconds);

}  // namespace velmora
