// Signing backend requests with the device key.
#include "core/src/auth/request_signature.h"

#include "base/base64.h"
#include "base/clock.h"
#include "base/uuid.h"

namespace velmora::core {
namespace {

// ASCII upper-casing suffices here: callers pass a method already read by parse_dashboard_method
// or a fixed name.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// An empty query still takes its line, so the text has five line feeds as long as no field
// contains one. For method get, path /a and no query it starts with GET, then /a, then a blank
// line. Changing the order or a separator changes every signature.
std::string canonical_signing_string(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view device_id, int64_t timestamp_millis, std::string_view nonce) {
  std::string text = upper_ascii(method);
  text += '\n';
  text += path;
  text += '\n';
  text += query;
  text += '\n';
  text += device_id;
  text += '\n';
  text += std::to_string(timestamp_millis);
  text += '\n';
  text += nonce;
  return text;
}

std::string sign_with_device_key(const DesktopSigningKey& key, std::string_view message) {
  return base64_encode(sign_deterministic(key, message));
}

SignedRequestHeaders sign_request(std::string_view device_id, std::string_view method, std::string_view path,
                                  std::string_view query, const DesktopSigningKey& key) {
  SignedRequestHeaders headers;
  headers.device_id = std::string(device_id);
  headers.timestamp_millis = unix_millis_now();
  headers.nonce = new_uuid_v4();
  // Must come after the timestamp and nonce are stored, because both are read back from headers
  // here. Drawing them again for the signature would sign values that are not the ones sent.
  headers.signature = sign_with_device_key(
      key, canonical_signing_string(method, path, query, device_id, headers.timestamp_millis, headers.nonce));
  return headers;
}

// Method, path and query are signed but not carried in these headers, so the request must go out
// with the ones given to sign_request.
void apply_signed_headers(HttpHeaders& headers, const SignedRequestHeaders& signed_headers) {
  headers.add("X-App-Device-Id", signed_headers.device_id);
  headers.add("X-App-Timestamp", std::to_string(signed_headers.timestamp_millis));
  headers.add("X-App-Nonce", signed_headers.nonce);
  headers.add("X-App-Signature", signed_headers.signature);
}

}  // namespace velmora::core
