// UTF-8 by the well-formed byte sequence table of Unicode (chapter 3, table 3-7).
#include "base/utf8.h"

namespace velmora {
namespace {

// The range the second byte of a sequence may take after `lead`, and the sequence's length;
// length 0 for a byte that cannot lead. Later bytes are always 0x80 to 0xBF.
struct LeadRule {
  size_t length;
  // Meant for sequences of two bytes or more; rule_for sets both bounds to 0 for the other
  // lengths.
  unsigned char second_low;
  unsigned char second_high;
};

LeadRule rule_for(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  // 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes. The raised lower
  // bounds after 0xE0 and 0xF0 likewise shut out characters that fit a shorter sequence.
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

// How many bytes from pos on follow the table before it fails or the sequence ends.
size_t valid_prefix(std::string_view s, size_t pos, const LeadRule& rule) {
  // The lead counts as the first byte, so the caller must have a rule with a nonzero length. For
  // E2 82 41 the result is 2, less than the rule's 3.
  size_t n = 1;
  while (n < rule.length && pos + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    const unsigned char low = n == 1 ? rule.second_low : 0x80;
    const unsigned char high = n == 1 ? rule.second_high : 0xBF;
    if (b < low || b > high) break;
    ++n;
  }
  return n;
}

}  // namespace

// Gives none both past the end and for a malformed or cut-off sequence; callers that need to tell
// them apart check pos first.
std::optional<Utf8Char> decode_utf8_at(std::string_view bytes, size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  const LeadRule rule = rule_for(lead);
  if (rule.length == 0) return std::nullopt;
  if (rule.length == 1) return Utf8Char{lead, 1};
  if (valid_prefix(bytes, pos, rule) != rule.length) return std::nullopt;
  // Indexed by sequence length, 2 to 4, to keep the lead's payload bits. E2 82 AC starts as 2,
  // becomes 0x82 with the next six bits, then 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t cp = lead & kLeadMask[rule.length];
  for (size_t k = 1; k < rule.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + k]) & 0x3F);
  return Utf8Char{cp, rule.length};
}

// `end` must be greater than `floor`, as the search starts at end - 1. It goes back over at most
// three continuation bytes; if no character ends exactly at `end`, the last byte is taken alone.
size_t utf8_last_start(std::string_view bytes, size_t end, size_t floor) {
  size_t lead = end - 1;
  while (lead > floor && end - lead < 4 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) --lead;
  auto c = decode_utf8_at(bytes, lead);
  return c && lead + c->length == end ? lead : end - 1;
}

// pos must be inside the text. The result is at least 1, so a loop that skips by it moves on.
size_t utf8_maximal_subpart(std::string_view bytes, size_t pos) {
  const LeadRule rule = rule_for(static_cast<unsigned char>(bytes[pos]));
  if (rule.length < 2) return 1;
  return valid_prefix(bytes, pos, rule);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // most text is ASCII: skip the table
      ++i;
      continue;
    }
    auto c = decode_utf8_at(bytes, i);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (auto c = decode_utf8_at(bytes, i)) {
      out.append(bytes.substr(i, c->length));
      i += c->length;
    } else {
      // One U+FFFD replaces the whole well-formed start of a broken sequence: E2 82 41 gives one
      // and then "A", while E0 80 gives two, as 80 may not follow E0.
      out += "\xEF\xBF\xBD";
      i += utf8_maximal_subpart(bytes, i);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so replacing them first keeps the
  // output valid.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The result is a view into `text` and must not outlive its bytes. Text that is all whitespace
// gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto c = decode_utf8_at(text, start);
    if (!c || !is_unicode_whitespace(c->code_point)) break;
    start += c->length;
  }
  size_t end = text.size();
  while (end > start) {
    // Whole characters are compared, not bytes: "à" is C3 A0, and its last byte alone would look
    // like U+00A0. `start` as the floor keeps the search out of the part already trimmed, and an
    // undecodable byte ends the trimming.
    const size_t lead = utf8_last_start(text, end, start);
    auto c = decode_utf8_at(text, lead);
    if (!c || lead + c->length != end || !is_unicode_whitespace(c->code_point)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace velmora
