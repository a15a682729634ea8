/*
 * Looks up brotli's decoder functions by name in a shared library opened at run time, and shares
 * one table of them through brotli().
 */
#include "base/brotli_library.h"

#include "base/library_table.h"

namespace velmora {
namespace {

// Returns the first name that could not be bound, or null for success.
const char* bind_brotli(void* handle, BrotliLibrary& library) {
#define VELMORA_BROTLI_FIND(name) \
  if (!bind_function(handle, #name, nullptr, library.name)) return #name;
  VELMORA_BROTLI_FUNCTIONS(VELMORA_BROTLI_FIND)
#undef VELMORA_BROTLI_FIND
  return nullptr;
}

}  // namespace

Result<const BrotliLibrary*> load_brotli_library(const char* file) {
  return load_library_table<BrotliLibrary>(file, bind_brotli);
}

const BrotliLibrary& brotli() {
  static const BrotliLibrary* const library = &table_or_exit(load_brotli_library(kBrotliLibraryFile));
  return *library;
}

}  // namespace velmora
