// The home tunnel's X25519 key pair: made once from the system's random source, kept protected
// in "private-server-key.dpapi", and its public key derived through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace velmora::private_server {

struct HomeKeyPair {
  std::string private_key;  // standard Base64 of the clamped 32-byte scalar
  std::string public_key;   // standard Base64 of the X25519 public key
};

// RFC 7748 clamping of a private scalar.
void clamp_x25519(std::array<uint8_t, 32>& scalar);

// The public key of a (clamped) private scalar.
Result<std::array<uint8_t, 32>> x25519_public_key(const std::array<uint8_t, 32>& private_scalar);

// The stored pair, created first when nothing is at the key file's path; sealed and opened with
// the data-protection key in `protection_key_file`.
Result<HomeKeyPair> ensure_home_key_pair(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& protection_key_file);
Result<HomeKeyPair> load_home_private_key(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& protection_key_file);

}  // namespace velmora::private_server
