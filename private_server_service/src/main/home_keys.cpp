// X25519 keys of the home tunnel with OpenSSL's raw key interface; the private key text is what
// the key file protects.
#include "private_server_service/src/main/home_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <mutex>

#include "base/base64.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/data_protection.h"
#include "platform/random.h"
#include "service_common/src/service_text.h"
#include "service_common/src/shared_folder.h"

namespace velmora::private_server {
namespace {

// Keeps one X25519 key pair for the home tunnel in a protected file and derives the public half
// from the private one each time it is read. ensure_home_key_pair is the entry for first use: it
// loads what is there or makes, seals and writes a new key. load_home_private_key only reads, so a
// missing or damaged file is an error there. Both clamp the scalar before deriving the public key.
constexpr const char* kKeyFile = "private-server-key.dpapi";

// Two first uses at once must not leave a key file and a public key that disagree.
std::mutex g_key_creation;

}  // namespace

// Clearing the low three bits makes the scalar a multiple of 8; the last byte loses its top bit
// and gets bit 6 set. A first byte 0xFF becomes 0xF8, a last byte 0xFF becomes 0x7F and 0x00
// becomes 0x40. Clamping twice changes nothing.
void clamp_x25519(std::array<uint8_t, 32>& scalar) {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
}

Result<std::array<uint8_t, 32>> x25519_public_key(const std::array<uint8_t, 32>& private_scalar) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_scalar.data(), private_scalar.size());
  if (!key) return Error("derive X25519 public key");
  std::array<uint8_t, 32> out{};
  size_t length = out.size();
  // The length goes in as the buffer's size and comes back as the bytes written, so anything but
  // 32 counts as failure.
  bool ok = EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size();
  EVP_PKEY_free(key);
  if (!ok) return Error("derive X25519 public key");
  return out;
}

Result<HomeKeyPair> load_home_private_key(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& protection_key_file) {
  std::string blob = VEL_TRY_CTX(service::read_shared_file(data_dir / kKeyFile), "read private key");
  std::string plain = VEL_TRY_CTX(platform::unprotect_data(blob, protection_key_file), "decrypt private key");
  if (!is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error("invalid UTF-8").context("parse private key");
  }
  // text must be built before plain is wiped, as it takes its characters from there.
  std::string text(service::trim_white_space(plain));
  OPENSSL_cleanse(plain.data(), plain.size());
  Result<std::vector<uint8_t>> bytes = base64_decode(text);
  if (!bytes.ok()) return Error("invalid Base64").context("decode private key base64");
  if (bytes->size() != 32) return Error("invalid private key length");
  std::array<uint8_t, 32> scalar{};
  std::copy(bytes->begin(), bytes->end(), scalar.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  clamp_x25519(scalar);
  Result<std::array<uint8_t, 32>> public_key = x25519_public_key(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!public_key.ok()) return std::move(public_key).error();
  // The private text is returned as stored, trimmed but not encoded anew.
  return HomeKeyPair{std::move(text), base64_encode(std::span<const uint8_t>(*public_key))};
}

Result<HomeKeyPair> ensure_home_key_pair(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& protection_key_file) {
  std::lock_guard lock(g_key_creation);
  std::filesystem::path path = data_dir / kKeyFile;
  struct stat info {};
  // Anything at the path counts as an existing key, even a dangling link, so a damaged file gives
  // an error and is not replaced by a new identity. The lock is already held here and is not
  // recursive: load_home_private_key must not take it.
  if (::lstat(path.c_str(), &info) == 0) return load_home_private_key(data_dir, protection_key_file);
  std::array<uint8_t, 32> scalar{};
  platform::fill_random(scalar);
  clamp_x25519(scalar);
  Result<std::array<uint8_t, 32>> public_key = x25519_public_key(scalar);
  if (!public_key.ok()) return Error("generate random keypair bytes");
  HomeKeyPair pair{base64_encode(std::span<const uint8_t>(scalar)), base64_encode(std::span<const uint8_t>(*public_key))};
  OPENSSL_cleanse(scalar.data(), scalar.size());
  Status folder = service::ensure_shared_folder(data_dir);
  if (!folder.ok()) return std::move(folder).error().context("create key directory");
  Result<std::string> blob = platform::protect_data(pair.private_key, protection_key_file);
  if (!blob.ok()) return std::move(blob).error().context("encrypt private key");
  // The pair is returned only after this write succeeds, so no caller gets a new key that a later
  // load could not find.
  Status written = service::write_shared_file_atomic(path, *blob, 0600);
  if (!written.ok()) return std::move(written).error().context("write private key");
  return pair;
}

}  // namespace velmora::private_server
