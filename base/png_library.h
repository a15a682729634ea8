// libpng, opened with dlopen at its first use rather than linked: a start decodes no picture and
// encodes none (the tray's picture of the program's own icon is made at build time), so it need not
// load libpng and zlib before its first answer.
#pragma once

#include <png.h>

#include "base/result.h"

namespace velmora {

#define VELMORA_PNG_FUNCTIONS(X) \
  X(png_image_begin_read_from_memory) X(png_image_finish_read) X(png_image_free) X(png_image_write_to_memory)

struct PngLibrary {
#define VELMORA_PNG_MEMBER(name) decltype(&::name) name = nullptr;
  VELMORA_PNG_FUNCTIONS(VELMORA_PNG_MEMBER)
#undef VELMORA_PNG_MEMBER
};

// The library the programs use, by its soname (the dynamic loader's search finds it).
inline constexpr const char* kPngLibraryFile = "libpng16.so.16";

// Opens `file` and finds every function of the table, once per file name for the life of the process
// (the library is never closed). Fails with "could not load <file>: <the loader's reason>" or "<file>
// has no <function>", the same failure for every later call with that name.
Result<const PngLibrary*> load_png_library(const char* file);

// The system's libpng (kPngLibraryFile), loaded by the first caller from any thread.
inline Result<const PngLibrary*> png_library() { return load_png_library(kPngLibraryFile); }

}  // namespace velmora
