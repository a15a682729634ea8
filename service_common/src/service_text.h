// Small text rules the services share: Unicode white-space trimming and ASCII case folding.
#pragma once

#include <string>
#include <string_view>

namespace velmora::service {

// The text without leading and trailing characters of the Unicode White_Space property; ill-formed
// bytes are never white space (base/utf8's trim_unicode_whitespace).
std::string_view trim_white_space(std::string_view text);
// Bytes of the white-space character that starts the text; 0 when it starts with anything else.
size_t white_space_at(std::string_view text);

// Only A to Z change.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace velmora::service
