// Unicode white-space trimming (base/utf8's) and ASCII case folding.
#include "service_common/src/service_text.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace velmora::service {

// The one Unicode trim, base/utf8's.
std::string_view trim_white_space(std::string_view text) { return trim_unicode_whitespace(text); }

size_t white_space_at(std::string_view text) {
  auto c = decode_utf8_at(text, 0);
  return c && is_unicode_whitespace(c->code_point) ? c->length : 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Compared in place: header names are matched on the listener's reading thread.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  return true;
}

}  // namespace velmora::service
