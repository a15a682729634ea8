// The device signature of backend requests: a six-line canonical text (method, path, query, device
// id, millisecond timestamp, nonce) signed with the device key, carried in four X-App- headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "core/src/auth/signing_key.h"

namespace velmora::core {

struct SignedRequestHeaders {
  std::string device_id;
  int64_t timestamp_millis = 0;
  std::string nonce;      // version-4 UUID, lower-case hyphenated
  std::string signature;  // standard Base64 of the DER signature
};

// The six lines joined by "\n" (no final line feed); the method is upper-cased.
std::string canonical_signing_string(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view device_id, int64_t timestamp_millis, std::string_view nonce);

// Deterministic ECDSA P-256 over SHA-256 of the message, DER, in padded standard Base64.
std::string sign_with_device_key(const DesktopSigningKey& key, std::string_view message);

// Timestamp from the clock at the call, a new nonce, and the signature over the canonical text.
SignedRequestHeaders sign_request(std::string_view device_id, std::string_view method, std::string_view path,
                                  std::string_view query, const DesktopSigningKey& key);

// Appends X-App-Device-Id, X-App-Timestamp, X-App-Nonce and X-App-Signature, in that order.
void apply_signed_headers(HttpHeaders& headers, const SignedRequestHeaders& signed_headers);

}  // namespace velmora::core
