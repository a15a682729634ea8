// Feeds arbitrary bytes to the reader of sealed secrets; none may open without the right key's tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/data_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path key_file = [] {
    auto file = std::filesystem::temp_directory_path() / "velmora-fuzz-dpapi" / "secret.key";
    // Make the key first, so inputs reach the blob checks rather than a missing key.
    if (!velmora::platform::protect_data("", file).ok()) std::abort();
    return file;
  }();
  auto plain = velmora::platform::unprotect_data({reinterpret_cast<const char*>(data), size}, key_file);
  // Random input forging a valid GCM tag would mean the check is broken.
  if (plain.ok()) std::abort();
  return 0;
}
