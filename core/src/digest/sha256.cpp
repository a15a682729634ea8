// sha256_hex over OpenSSL's digest.
#include "core/src/digest/sha256.h"

#include <cstdlib>

#include "base/crypto_library.h"

namespace velmora::core {

namespace {

std::string hex_of(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Fetched once: the built-in one is looked up again at every init under the library's shared lock,
// which threads hashing many small files at once then wait on.
const EVP_MD* sha256_method() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = crypto().EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : crypto().EVP_sha256();
  }();
  return fetched;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Only an allocation failure inside OpenSSL can make this fail.
  if (crypto().EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256_method(), nullptr) != 1) std::abort();
  return hex_of(digest, size);
}

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = crypto().EVP_MD_CTX_new();
  ~Context() { crypto().EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  // Only an allocation failure inside OpenSSL can make this fail.
  if (!context_->ctx || crypto().EVP_DigestInit_ex(context_->ctx, sha256_method(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const char* data, size_t size) { crypto().EVP_DigestUpdate(context_->ctx, data, size); }

std::string Sha256Stream::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  crypto().EVP_DigestFinal_ex(context_->ctx, digest, &size);
  return hex_of(digest, size);
}

}  // namespace velmora::core
