// Reading the minisign public key that verifies update signatures.
#include "desktop/src/updates/updater_key.h"

#include <cstdio>
#include <string>

#include "base/base64.h"

namespace velmora::desktop {
namespace {

// Decodes the compiled-in updater key in two layers: the outer Base64 gives a two-line text, and
// its second line is Base64 again for the binary key. Each layer's shape is checked before it is
// cut up, and the id in the comment must match the one in the key. Any mismatch yields an error
// and no key.
constexpr std::string_view kCommentPrefix = "untrusted comment: ";

Result<std::string> decode_base64(std::string_view text) {
  auto bytes = VEL_TRY(base64_decode(text));
  return std::string(bytes.begin(), bytes.end());
}

std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  // The comment shows the id as a little-endian number.
  std::string hex;
  // Two hex digits and the terminating NUL.
  char digits[3];
  // Walks from the last byte to the first; testing before the decrement keeps the unsigned index
  // from wrapping. Bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    hex += digits;
  }
  return hex;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  std::string file = VEL_TRY_CTX(decode_base64(base64_text), "decode updater public key");
  size_t first_end = file.find('\n');
  if (first_end == std::string::npos || file.rfind(kCommentPrefix, 0) != 0) {
    return Error("updater public key has no untrusted comment");
  }
  std::string_view comment = std::string_view(file).substr(kCommentPrefix.size(), first_end - kCommentPrefix.size());
  std::string_view rest = std::string_view(file).substr(first_end + 1);
  // The first newline in the rest must also be its last byte, which rules out a third line and a
  // missing final newline.
  if (rest.empty() || rest.back() != '\n' || rest.find('\n') != rest.size() - 1) {
    return Error("updater public key is not two lines");
  }
  std::string key_bytes = VEL_TRY_CTX(decode_base64(rest.substr(0, rest.size() - 1)), "decode updater public key line");
  // 2 bytes of "Ed", 8 of id and 32 of key make 42; this exact size keeps the copies below within
  // both arrays.
  if (key_bytes.size() != 42 || key_bytes.compare(0, 2, "Ed") != 0) {
    return Error("updater public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::copy(key_bytes.begin() + 2, key_bytes.begin() + 10, key.key_id.begin());
  std::copy(key_bytes.begin() + 10, key_bytes.end(), key.ed25519.begin());
  std::string id = key_id_hex(key.key_id);
  // The size test comes first because a shorter comment would make the subtraction wrap. The
  // comment must end in the 16 upper-case digits.
  if (comment.size() < id.size() || comment.substr(comment.size() - id.size()) != id) {
    return Error("updater public key comment does not name its key id");
  }
  return key;
}

}  // namespace velmora::desktop
