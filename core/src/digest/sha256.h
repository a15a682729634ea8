// SHA-256 digests as lower-case hexadecimal text, for upload checksums and cache keys.
#pragma once

#include <string>
#include <string_view>

namespace velmora::core {

// The SHA-256 (FIPS 180-4) digest of the bytes: 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::core
