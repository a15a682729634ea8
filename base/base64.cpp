// Strict Base64 in both alphabets. Hand-written rather than OpenSSL's EVP decoder, which
// tolerates whitespace and non-canonical trailing bits. Both directions work a whole group of
// three bytes / four characters at a time through tables: relayed datagrams pass through here
// once per packet each way.
#include "base/base64.h"

#include <array>

namespace velmora {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol value by character; a value with bit 8 set marks a character outside the alphabet, so one
// test of the four values OR-ed together checks a whole group.
constexpr uint32_t kInvalid = 0x100;

constexpr std::array<uint16_t, 256> reverse_table(std::string_view alphabet) {
  std::array<uint16_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint16_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

std::string encode(std::span<const uint8_t> in, std::string_view alphabet, bool pad) {
  const size_t whole = in.size() / 3;
  const size_t rest = in.size() - whole * 3;
  const size_t length = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(length, '\0');
  const char* a = alphabet.data();
  const uint8_t* p = in.data();
  char* o = out.data();
  for (size_t g = 0; g < whole; ++g, p += 3, o += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  if (rest != 0) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    if (rest == 2) o[2] = a[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

Error invalid_character(std::string_view text, const std::array<uint16_t, 256>& table) {
  size_t i = 0;
  while (i < text.size() && table[static_cast<unsigned char>(text[i])] != kInvalid) ++i;
  return Error("invalid Base64 character at offset " + std::to_string(i));
}

// Decodes unpadded symbols; `text` holds no "=" any more.
Result<std::vector<uint8_t>> decode_symbols(std::string_view text, const std::array<uint16_t, 256>& table) {
  if (text.size() % 4 == 1) return Error("invalid Base64 length");
  const size_t whole = text.size() / 4;
  const size_t rest = text.size() % 4;  // 0, 2 or 3 symbols left
  std::vector<uint8_t> out(whole * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t* o = out.data();
  for (size_t g = 0; g < whole; ++g, s += 4, o += 3) {
    const uint32_t v = (uint32_t{table[s[0]]} << 18) | (uint32_t{table[s[1]]} << 12) |
                       (uint32_t{table[s[2]]} << 6) | table[s[3]];
    // Marker bits may overlap a neighbour's field once shifted, so they are tested unshifted.
    if ((table[s[0]] | table[s[1]] | table[s[2]] | table[s[3]]) & kInvalid) return invalid_character(text, table);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest != 0) {
    uint32_t marks = table[s[0]] | table[s[1]];
    uint32_t v = (uint32_t{table[s[0]]} << 18) | (uint32_t{table[s[1]]} << 12);
    if (rest == 3) {
      marks |= table[s[2]];
      v |= uint32_t{table[s[2]]} << 6;
    }
    if (marks & kInvalid) return invalid_character(text, table);
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (rest == 2 ? (v & 0xFFFF) != 0 : (v & 0xFF) != 0) return Error("invalid Base64 trailing bits");
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid Base64 length");
  size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return Error("invalid Base64 padding");
  std::string_view symbols = text.substr(0, text.size() - padding);
  // A "=" inside the symbols is no alphabet character, but it is reported as misplaced padding.
  if (symbols.find('=') != std::string_view::npos) return Error("invalid Base64 padding");
  return decode_symbols(symbols, kStandardReverse);
}

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) { return decode_symbols(text, kUrlSafeReverse); }

}  // namespace velmora
