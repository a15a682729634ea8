// The device signing key: an ECDSA P-256 key pair, its PKCS #8 and SubjectPublicKeyInfo DER forms,
// and deterministic (RFC 6979) signatures over SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::core {

using SigningScalar = std::array<uint8_t, 32>;

class DesktopSigningKey {
 public:
  static constexpr size_t kScalarSize = 32;
  static constexpr size_t kPublicKeySize = 65;

  // Builds the pair from a 32-byte big-endian scalar; fails unless it lies in 1..n-1.
  static Result<DesktopSigningKey> from_scalar(std::string_view scalar);

  DesktopSigningKey(const DesktopSigningKey&) = default;
  DesktopSigningKey& operator=(const DesktopSigningKey&) = default;
  ~DesktopSigningKey();

  // The private scalar, 32 bytes big-endian.
  const SigningScalar& private_scalar() const { return scalar_; }
  // The public point, uncompressed: 04, then X and Y (32 bytes each).
  const std::array<uint8_t, kPublicKeySize>& public_key() const { return public_key_; }

 private:
  DesktopSigningKey() = default;
  SigningScalar scalar_{};
  std::array<uint8_t, kPublicKeySize> public_key_{};
};

// A new key with a scalar drawn uniformly from 1..n-1 with the system's random source.
DesktopSigningKey generate_signing_key();

// PKCS #8 v1 PrivateKeyInfo DER (138 bytes): id-ecPublicKey with prime256v1, holding an
// ECPrivateKey v1 with the scalar and the public key, without curve parameters.
std::string encode_pkcs8(const DesktopSigningKey& key);

// Reads any DER PrivateKeyInfo of a P-256 key. The scalar must lie in 1..n-1, and a public key
// inside the ECPrivateKey must be the one the scalar gives.
Result<DesktopSigningKey> decode_pkcs8(std::string_view der);

// SubjectPublicKeyInfo DER of the public key (91 bytes, uncompressed point).
std::string encode_spki(const DesktopSigningKey& key);

// ECDSA P-256 over SHA-256(message) with the nonce of RFC 6979; the signature as DER (r, s).
// Equal messages give equal signatures.
std::string sign_deterministic(const DesktopSigningKey& key, std::string_view message);

// The RFC 6979 (section 3.2) nonce sequence for a key and a 32-byte digest, with HMAC-SHA-256.
// Each call of next() gives the next candidate in 1..n-1; signing moves on only when a
// candidate yields r = 0 or s = 0.
class Rfc6979Nonces {
 public:
  Rfc6979Nonces(const SigningScalar& scalar, const std::array<uint8_t, 32>& digest);
  ~Rfc6979Nonces();
  Rfc6979Nonces(const Rfc6979Nonces&) = delete;
  Rfc6979Nonces& operator=(const Rfc6979Nonces&) = delete;
  SigningScalar next();

 private:
  std::array<uint8_t, 32> k_{};
  std::array<uint8_t, 32> v_{};
  bool first_ = true;
};

}  // namespace velmora::core
