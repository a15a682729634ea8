// The device signing key's file "desktop-signing-key.dpapi" (protected PKCS #8 DER) and the body that
// registers its public half with the backend.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/src/auth/device_identity.h"
#include "core/src/auth/signing_key.h"
#include "core/src/config/core_config.h"

namespace velmora::core {

inline constexpr const char* kSigningKeyFileName = "desktop-signing-key.dpapi";

// Reads the key; a missing or unusable file yields a new key that is protected and written back
// (an unusable file is first moved aside). Fails only when a new key cannot be protected or written.
Result<DesktopSigningKey> load_signing_key(const CoreConfig& config);

// The device key as the core holds it: decrypting a key file waits for the first signature, so
// start-up never runs the cipher for a key it may not need. Copies share one key.
class DeviceSigningKey {
 public:
  // A key already in memory.
  explicit DeviceSigningKey(DesktopSigningKey key);

  // The key; the first call loads the file as `load_signing_key` does (an unusable file is moved
  // aside and replaced). Any number of threads may ask at once: one loads, the others wait for it.
  Result<const DesktopSigningKey*> get() const;
  // Whether the key is in memory (its plaintext has been read).
  bool loaded() const;

 private:
  friend Result<DeviceSigningKey> open_signing_key(const CoreConfig& config);
  struct Slot;
  explicit DeviceSigningKey(std::shared_ptr<Slot> slot);
  std::shared_ptr<Slot> slot_;
};

// Start-up's part of the key: a refused data-protection key file fails at once; a key file that is
// missing, or that cannot be opened for want of a usable data-protection key or for its layout, is
// replaced now as `load_signing_key` would (so failing to write a new key still fails start-up);
// otherwise the file is left for the first use to decrypt.
Result<DeviceSigningKey> open_signing_key(const CoreConfig& config);

struct SigningKeyRegistrationRequest {
  std::string device_id;
  std::string public_key_base64;
  std::string algorithm;
  std::string curve;
  std::string key_alias;
  std::string device_name;
  std::string platform;
  std::string app_version;
};

Result<SigningKeyRegistrationRequest> signing_key_registration_body(const DesktopSigningKey& key,
                                                                   const DeviceIdentity& identity);
// Compact JSON, members in field order.
std::string serialize_signing_key_registration(const SigningKeyRegistrationRequest& request);

}  // namespace velmora::core
