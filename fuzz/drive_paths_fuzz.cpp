// Stored item paths and drive-service names made native, and path tests against the drive root: a
// path either is refused or stays below the root, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drive/sync/drive_folder.h"
#include "drive/sync/local_reconcile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path root = "/home/user/Kossam";
  auto native = velmora::core::native_item_path(root, text);
  if (native.ok()) {
    auto below = velmora::core::components_below_root(*native, root);
    if (!below) std::abort();
    for (const auto& part : *below)
      if (part == ".." || part == ".") std::abort();
  }
  (void)velmora::core::is_trash_path(text, root);
  (void)velmora::core::is_relay_path(text, root);
  (void)velmora::core::unicode_lower(text);
  (void)velmora::core::soft_trash_name(text);
  return 0;
}
