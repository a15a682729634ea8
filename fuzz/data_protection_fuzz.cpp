// Feeds arbitrary bytes to the reader of sealed secrets; none may open without the right key's tag.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/data_protection.h"

namespace {

// The key in a private folder of the fuzzer's own, removed with it at exit.
struct KeyFolder {
  std::filesystem::path folder;
  std::filesystem::path key_file;
  KeyFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    key_file = folder / "secret.key";
    // Make the key first, so inputs reach the blob checks rather than a missing key.
    if (!velmora::platform::protect_data("", key_file).ok()) std::abort();
  }
  ~KeyFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeyFolder key;
  auto plain = velmora::platform::unprotect_data({reinterpret_cast<const char*>(data), size}, key.key_file);
  // Random input forging a valid GCM tag would mean the check is broken.
  if (plain.ok()) std::abort();
  return 0;
}
