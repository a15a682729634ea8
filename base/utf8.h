// UTF-8 checks and the lossy conversion used where a path or variable must become text.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace velmora
