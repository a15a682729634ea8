// UUID version 4 over OpenSSL's RAND_bytes.
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/crypto_library.h"

namespace velmora {

// Draws 16 random bytes, overwrites the six bits that mark version and variant, then writes each
// byte as two hex digits, high half first.
std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (crypto().RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("fatal: the cryptographic random generator failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so 0xff turns into 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Splits the 32 digits into groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace velmora
