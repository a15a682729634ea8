// brotli's decoder, opened with dlopen at its first use rather than linked: only a page served from the
// asset table needs it, which a headless start never does, so it need not load before a first answer.
#pragma once

#include <brotli/decode.h>

#include "base/result.h"

namespace velmora {

#define VELMORA_BROTLI_FUNCTIONS(X) \
  X(BrotliDecoderCreateInstance) X(BrotliDecoderDecompressStream) X(BrotliDecoderDestroyInstance)

struct BrotliLibrary {
#define VELMORA_BROTLI_MEMBER(name) decltype(&::name) name = nullptr;
  VELMORA_BROTLI_FUNCTIONS(VELMORA_BROTLI_MEMBER)
#undef VELMORA_BROTLI_MEMBER
};

// The library the programs use, by its soname (the dynamic loader's search finds it).
inline constexpr const char* kBrotliLibraryFile = "libbrotlidec.so.1";

// Opens `file` and finds every function of the table, once per file name for the life of the process
// (the library is never closed). Fails with "could not load <file>: <the loader's reason>" or "<file>
// has no <function>", the same failure for every later call with that name.
Result<const BrotliLibrary*> load_brotli_library(const char* file);

// The system's decoder (kBrotliLibraryFile), loaded by the first caller from any thread. Without it no
// page can be served, as a linked build would not start at all: the program stops with status 101 and
// the loader's reason on standard error.
const BrotliLibrary& brotli();

}  // namespace velmora
