// The device signing key's file "desktop-signing-key.dpapi" (protected PKCS #8 DER) and the body that
// registers its public half with the backend.
#pragma once

#include <string>

#include "base/result.h"
#include "core/src/auth/device_identity.h"
#include "core/src/auth/signing_key.h"
#include "core/src/runtime/core_config.h"

namespace velmora::core {

inline constexpr const char* kSigningKeyFileName = "desktop-signing-key.dpapi";

// Reads the key; a missing or unusable file yields a new key that is protected and written back
// (an unusable file is first moved aside). Fails only when a new key cannot be protected or written.
Result<DesktopSigningKey> load_signing_key(const CoreConfig& config);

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
