#include "base/crypto_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {
namespace {

Result<const CryptoLibrary*> open_library(const char* file) {
  // Local: its symbols stay out of the global scope, where a module loaded later might bind to them. A
  // copy linked into the process already (a test's, a service's) is the same one and is shared.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return Error(std::string("could not load ") + file + ": " + (reason ? reason : "unknown reason"));
  }
  auto library = std::make_unique<CryptoLibrary>();
  const char* missing = nullptr;
#define VELMORA_CRYPTO_FIND(name)                                                              \
  if (!missing) {                                                                              \
    library->name = reinterpret_cast<decltype(library->name)>(::dlsym(handle, #name));         \
    if (!library->name) missing = #name;                                                       \
  }
  VELMORA_CRYPTO_FUNCTIONS(VELMORA_CRYPTO_FIND)
#undef VELMORA_CRYPTO_FIND
  if (missing) {
    ::dlclose(handle);
    return Error(std::string(file) + " has no " + missing);
  }
  return library.release();  // kept for the life of the process, as the library is
}

}  // namespace

Result<const CryptoLibrary*> load_crypto_library(const char* file) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, Result<const CryptoLibrary*>>();
  std::lock_guard lock(mutex);
  auto found = loaded->find(file);
  if (found == loaded->end()) found = loaded->emplace(file, open_library(file)).first;
  return found->second;
}

const CryptoLibrary& crypto() {
  static const CryptoLibrary* const library = [] {
    auto loaded = load_crypto_library(kCryptoLibraryFile);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().full().c_str());
      std::fflush(stderr);
      // Other threads may be running; skip static destructors.
      std::_Exit(101);
    }
    return *loaded;
  }();
  return *library;
}

}  // namespace velmora
