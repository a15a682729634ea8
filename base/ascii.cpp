// ASCII case rules and the checks over whole texts.
#include "base/ascii.h"

#include <algorithm>

namespace velmora {

// Works on its own copy, so the caller's text stays as it was.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

// Narrows the view from both ends without copying, so the result points into the caller's buffer;
// text of nothing but white space becomes empty.
std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

bool is_http_token(std::string_view text) {
  // Needs the empty check because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_http_token_char);
}

}  // namespace velmora
