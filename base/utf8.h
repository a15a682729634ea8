// The one UTF-8 codec: decoding by the well-formed sequence table of Unicode, the lossy
// conversion with one U+FFFD per maximal subpart, and encoding of code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A well-formed sequence: its code point and how many bytes it takes (1 to 4).
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};

// The well-formed sequence that starts at bytes[pos]; none when it is ill-formed there (an
// overlong form, a surrogate, past U+10FFFF, a stray continuation byte, or cut off by the end).
std::optional<Utf8Char> decode_utf8_at(std::string_view bytes, size_t pos);

// Where the character that ends just before `end` starts: the start of a well-formed sequence of
// up to four bytes ending there and not starting before `floor`, else end - 1 (one stray byte).
size_t utf8_last_start(std::string_view bytes, size_t end, size_t floor = 0);

// How many bytes at an ill-formed position one U+FFFD replaces: the maximal subpart, the longest
// start of a well-formed sequence (1 to 3 bytes).
size_t utf8_maximal_subpart(std::string_view bytes, size_t pos);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

// Appends the code point as UTF-8; a surrogate or a value past U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Unicode White_Space: tab to carriage return, space, U+0085, no-break space, the U+2000 to U+200A
// spaces, line and paragraph separators, U+1680, U+202F, U+205F and U+3000.
bool is_unicode_whitespace(char32_t code_point);

// The text without Unicode white space at either end; ill-formed bytes are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velmora
