// The updater's public key: a minisign public-key file (an untrusted comment naming the key id, then
// the key line "Ed" + 8-byte key id + 32-byte Ed25519 key in Base64), compiled in as standard Base64.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace velmora::desktop {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> ed25519{};
  bool operator==(const MinisignPublicKey&) const = default;
};

// Reads the Base64 text of a minisign public-key file; the comment's key id must be the key line's.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

}  // namespace velmora::desktop
