/*
 * Looks up libcrypto's functions by name in a shared library opened at run time, and shares one
 * table of them through crypto().
 */
#include "base/crypto_library.h"

#include "base/library_table.h"

namespace velmora {
namespace {

const char* bind_crypto(void* handle, CryptoLibrary& library) {
#define VELMORA_CRYPTO_FIND(name) \
  if (!bind_function(handle, #name, nullptr, library.name)) return #name;
  VELMORA_CRYPTO_FUNCTIONS(VELMORA_CRYPTO_FIND)
#undef VELMORA_CRYPTO_FIND
  return nullptr;
}

}  // namespace

Result<const CryptoLibrary*> load_crypto_library(const char* file) {
  return load_library_table<CryptoLibrary>(file, bind_crypto);
}

const CryptoLibrary& crypto() {
  // Initialised once even when several threads arrive together; later calls reuse the pointer.
  static const CryptoLibrary* const library = &table_or_exit(load_crypto_library(kCryptoLibraryFile));
  return *library;
}

}  // namespace velmora
