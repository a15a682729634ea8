// UTF-8 validation by the well-formed byte sequence table of Unicode (chapter 3, table 3-7).
#include "base/utf8.h"

namespace velmora {
namespace {

// Length of the well-formed sequence at bytes[i], or 0 when it is ill-formed.
size_t sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  auto in = [&](size_t k, unsigned char lo, unsigned char hi) { return k < s.size() && b(k) >= lo && b(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Bytes that a lossy decoder swallows into one replacement: the longest prefix of a valid sequence.
size_t maximal_subpart(std::string_view s, size_t i) {
  size_t n = 1;
  for (size_t len = 2; len <= 4 && i + len <= s.size(); ++len) {
    std::string_view probe = s.substr(i, len);
    // Extend while the prefix could still begin a well-formed sequence.
    std::string padded(probe);
    bool possible = false;
    for (unsigned fill = 0x80; fill <= 0xBF && !possible; ++fill) {
      std::string t = padded;
      while (t.size() < 4) t.push_back(static_cast<char>(fill));
      size_t l = sequence_length(t, 0);
      possible = l >= len;
    }
    if (!possible) break;
    n = len;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

}  // namespace velmora
