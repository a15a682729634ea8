// libcrypto's table, opened at its first use: a file that is not there and one without the functions
// each fail with their reason, every time; the system's library gives every function, once.
#include "base/crypto_library.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CryptoLibrary, AFileThatCannotServeFailsWithItsReasonEveryTime) {
  struct Case {
    const char* file;
    std::string reason_starts;
  };
  const Case cases[] = {
      {"libvelmora-absent-crypto.so.3", "could not load libvelmora-absent-crypto.so.3: "},
      {"libc.so.6", "libc.so.6 has no BN_CTX_free"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load_crypto_library(c.file);
      ASSERT_FALSE(loaded.ok()) << c.file;
      EXPECT_TRUE(loaded.error().full().starts_with(c.reason_starts)) << loaded.error().full();
    }
  }
}

TEST(CryptoLibrary, TheSystemLibraryGivesEveryFunctionOnce) {
  auto loaded = load_crypto_library(kCryptoLibraryFile);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  const CryptoLibrary& library = **loaded;
#define VELMORA_EXPECT_FOUND(name) EXPECT_NE(library.name, nullptr) << #name;
  VELMORA_CRYPTO_FUNCTIONS(VELMORA_EXPECT_FOUND)
#undef VELMORA_EXPECT_FOUND
  EXPECT_EQ(&crypto(), *loaded);
  EXPECT_EQ(*load_crypto_library(kCryptoLibraryFile), *loaded);
  // A call through it reaches the library: SHA-256 of "abc".
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(library.EVP_Digest("abc", 3, digest, &size, library.EVP_sha256(), nullptr), 1);
  ASSERT_EQ(size, 32u);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace velmora
