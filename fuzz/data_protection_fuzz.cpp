// Feeds arbitrary bytes to the reader of sealed secrets; none may open without the right key's tag.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/private_folder.h"
#include "platform/data_protection.h"

namespace {

// The key in a private folder of the fuzzer's own, removed with it at exit.
struct KeyFolder {
  velmora::fuzzing::PrivateFolder folder{false};
  std::filesystem::path key_file = folder.path / "secret.key";
  KeyFolder() {
    // Make the key first, so inputs reach the blob checks rather than a missing key.
    if (!velmora::platform::protect_data("", key_file).ok()) std::abort();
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
