// Percent-encoding of URL components (RFC 3986): unreserved bytes kept, all others as %XX.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Keeps A-Z a-z 0-9 "-" "." "_" "~"; every other byte of the UTF-8 text becomes "%" and two
// upper-case hex digits ("a b/ü~" -> "a%20b%2F%C3%BC~").
std::string percent_encode_query_value(std::string_view text);

// Turns each "%" followed by two hex digits into that byte; a "%" without two hex digits after
// it stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace velmora
