// Base64 text of bytes (RFC 4648): the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding. Decoding is strict and accepts only what encoding produces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of four characters.
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Rejects a length that is not a multiple of four, characters outside the alphabet, padding
// anywhere but the end (or more than two "="), and unused low bits that are not zero.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Rejects "=", characters outside the URL-safe alphabet, a length of 4n+1 and non-zero unused bits.
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace velmora
