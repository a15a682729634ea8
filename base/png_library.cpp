/*
 * Fills a table of libpng function pointers by looking up each listed name in the opened library,
 * stopping at the first one missing.
 */
#include "base/png_library.h"

#include "base/library_table.h"

namespace velmora {
namespace {

const char* bind_png(void* handle, PngLibrary& library) {
#define VELMORA_PNG_FIND(name) \
  if (!bind_function(handle, #name, nullptr, library.name)) return #name;
  VELMORA_PNG_FUNCTIONS(VELMORA_PNG_FIND)
#undef VELMORA_PNG_FIND
  return nullptr;
}

}  // namespace

Result<const PngLibrary*> load_png_library(const char* file) { return load_library_table<PngLibrary>(file, bind_png); }

}  // namespace velmora
