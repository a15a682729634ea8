// Feeds arbitrary bytes to the signing-key file reader; a key it accepts must survive a re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/auth/signing_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = velmora::core::decode_pkcs8({reinterpret_cast<const char*>(data), size});
  if (!key) return 0;
  auto again = velmora::core::decode_pkcs8(velmora::core::encode_pkcs8(*key));
  if (!again || again->private_scalar() != key->private_scalar() || again->public_key() != key->public_key()) std::abort();
  return 0;
}
