// ASCII character classes and case rules, byte by byte, whatever the locale: letters, digits,
// hex digits, white space and the token characters of HTTP (RFC 9110).
#pragma once

#include <string>
#include <string_view>

namespace velmora {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

// The value of a hex digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_ascii_hex_digit(char c) { return hex_digit_value(c) >= 0; }

constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view text);
// Equal when only the case of ASCII letters differs.
bool ascii_iequals(std::string_view a, std::string_view b);

// Tab, line feed, form feed, carriage return and space.
constexpr bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
std::string_view trim_ascii_whitespace(std::string_view text);

// A letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_http_token_char(char c) {
  return is_ascii_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// One or more token characters: a method name, a header name, a media type's parts.
bool is_http_token(std::string_view text);

}  // namespace velmora
