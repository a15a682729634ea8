// The tables of libpng and brotli's decoder, opened at their first use: a file that is not there and
// one without the functions each fail with their reason, every time; the system's library gives every
// function, once, and a call through the table reaches it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/brotli_library.h"
#include "base/png_library.h"

namespace velmora {
namespace {

// Loads libpng and the brotli decoder by file name and checks the function tables that come back.
// The failure test walks one list of rows for both libraries, with each typed loader wrapped so
// that its table pointer becomes a const void*. The other tests keep the typed tables: they look
// for null entries, compare the table's address with the one the shared accessor gives, and then
// call the library through the pointers.
struct Loader {
  const char* name;
  std::function<Result<const void*>(const char*)> load;
  const char* first_function;  // the first the table asks for
};

template <class Table>
std::function<Result<const void*>(const char*)> erased(Result<const Table*> (*load)(const char*)) {
  // Captures the typed loader and passes its error on unchanged; only the table pointer loses its
  // type, which lets loaders with different tables share one std::function type.
  return [load](const char* file) -> Result<const void*> {
    auto loaded = load(file);
    if (!loaded.ok()) return loaded.error();
    return static_cast<const void*>(*loaded);
  };
}

const std::vector<Loader>& loaders() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Loader> all = {
      {"png", erased(load_png_library), "png_image_begin_read_from_memory"},
      {"brotli", erased(load_brotli_library), "BrotliDecoderCreateInstance"},
  };
  return all;
}

TEST(LibraryTable, AFileThatCannotServeFailsWithItsReasonEveryTime) {
  for (const Loader& loader : loaders()) {
    const std::string absent = std::string("libvelmora-absent-") + loader.name + ".so.1";
    // The C library opens without trouble but has none of these functions, so the error names the
    // first one looked up. If the order of a function table changes, first_function in loaders()
    // has to follow.
    const std::pair<std::string, std::string> cases[] = {
        {absent, "could not load " + absent + ": "},
        {"libc.so.6", std::string("libc.so.6 has no ") + loader.first_function},
    };
    for (const auto& [file, reason_starts] : cases) {
      // The second attempt must give the same failure, not a half-filled table left by the first.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto loaded = loader.load(file.c_str());
        ASSERT_FALSE(loaded.ok()) << file;
        EXPECT_TRUE(loaded.error().full().starts_with(reason_starts)) << loaded.error().full();
      }
    }
  }
}

TEST(LibraryTable, LibpngGivesEveryFunctionOnceAndItsPicturesReadBack) {
  auto loaded = load_png_library(kPngLibraryFile);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  const PngLibrary& png = **loaded;
// The list macro applies this check to each name it holds, so a function added to the list is
// checked without an edit here.
#define VELMORA_EXPECT_FOUND(name) EXPECT_NE(png.name, nullptr) << #name;
  VELMORA_PNG_FUNCTIONS(VELMORA_EXPECT_FOUND)
#undef VELMORA_EXPECT_FOUND
  EXPECT_EQ(*png_library(), *loaded);

  // Four RGBA pixels with alpha 255, 128, 0 and 6. The blue under alpha 0 must survive as well.
  const std::vector<uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 8, 7, 6};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> encoded(PNG_IMAGE_PNG_SIZE_MAX(image));
  // Goes in as the room available and comes back as the bytes written, which is why the read below
  // uses size and not encoded.size().
  png_alloc_size_t size = encoded.size();
  ASSERT_TRUE(png.png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), 0, nullptr));
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png.png_image_begin_read_from_memory(&read, encoded.data(), size));
  // Has to follow the begin call, which fills in the image's own format, and precede
  // PNG_IMAGE_SIZE, which depends on the format.
  read.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png.png_image_finish_read(&read, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, pixels);
}

TEST(LibraryTable, BrotliGivesEveryFunctionOnce) {
  auto loaded = load_brotli_library(kBrotliLibraryFile);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  const BrotliLibrary& library = **loaded;
#define VELMORA_EXPECT_FOUND(name) EXPECT_NE(library.name, nullptr) << #name;
  VELMORA_BROTLI_FUNCTIONS(VELMORA_EXPECT_FOUND)
#undef VELMORA_EXPECT_FOUND
  EXPECT_EQ(&brotli(), *loaded);
  EXPECT_EQ(*load_brotli_library(kBrotliLibraryFile), *loaded);
  // A call through it reaches the library: a stream of one empty last block.
  BrotliDecoderState* state = library.BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  ASSERT_NE(state, nullptr);
  const uint8_t empty_stream[] = {0x06};
  // The stream decodes to nothing, so it can succeed with no room for output.
  size_t available_in = sizeof empty_stream, available_out = 0;
  const uint8_t* next_in = empty_stream;
  uint8_t* next_out = nullptr;
  EXPECT_EQ(library.BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr),
            BROTLI_DECODER_RESULT_SUCCESS);
  // The check above is an EXPECT, which carries on after a mismatch, so the state is destroyed
  // either way.
  library.BrotliDecoderDestroyInstance(state);
}

}  // namespace
}  // namespace velmora
