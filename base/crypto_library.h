// libcrypto (OpenSSL 3), opened with dlopen at its first use rather than linked: loading and binding it
// is a large part of what a start would otherwise spend before its first answer, and a start that
// neither seals, opens, signs nor hashes never needs it. The program's own code calls OpenSSL only
// through this table; wiping secrets from memory is explicit_bzero's, so it needs no library.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/result.h"

namespace velmora {

#define VELMORA_CRYPTO_FUNCTIONS(X)                                                                        \
  X(BN_CTX_free) X(BN_CTX_new) X(BN_bin2bn) X(BN_bn2bin) X(BN_clear_free) X(BN_copy) X(BN_is_zero)         \
  X(BN_mod_add) X(BN_mod_exp_mont_consttime) X(BN_mod_mul) X(BN_new) X(BN_nnmod) X(BN_set_flags)           \
  X(BN_sub_word) X(EC_GROUP_get0_order) X(EC_GROUP_new_by_curve_name) X(EC_POINT_clear_free)               \
  X(EC_POINT_cmp) X(EC_POINT_get_affine_coordinates) X(EC_POINT_mul) X(EC_POINT_new) X(EC_POINT_oct2point) \
  X(EC_POINT_point2oct) X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new)                \
  X(EVP_DecryptFinal_ex) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_Digest) X(EVP_DigestFinal_ex)    \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_EncryptFinal_ex) X(EVP_EncryptInit_ex)                    \
  X(EVP_EncryptUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_MD_fetch) X(EVP_aes_256_gcm) X(EVP_sha256) X(HMAC)       \
  X(RAND_bytes)

struct CryptoLibrary {
#define VELMORA_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  VELMORA_CRYPTO_FUNCTIONS(VELMORA_CRYPTO_MEMBER)
#undef VELMORA_CRYPTO_MEMBER
};

// The library the programs use, by its soname (the dynamic loader's search finds it).
inline constexpr const char* kCryptoLibraryFile = "libcrypto.so.3";

// Opens `file` and finds every function of the table, once per file name for the life of the process
// (the library is never closed). Fails with "could not load <file>: <the loader's reason>" or "<file>
// has no <function>", the same failure for every later call with that name.
Result<const CryptoLibrary*> load_crypto_library(const char* file);

// The system's libcrypto (kCryptoLibraryFile), loaded by the first caller from any thread. Without it
// nothing can be sealed, signed or hashed, as a linked build would not start at all: the program stops
// with status 101 and the loader's reason on standard error.
const CryptoLibrary& crypto();

}  // namespace velmora
