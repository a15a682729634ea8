// Feeds arbitrary text to the asset URL check and the cache's name rules: an accepted URL is an
// http(s) URL whose normal form reads back unchanged, and every derived name is one plain file name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/app_cache/asset_cache_store.h"
#include "core/src/app_cache/asset_url.h"

namespace {

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (!is_plain_name(normalize_cache_category(text))) __builtin_trap();
  std::string key = normalize_cache_key(text);
  if (!is_plain_name(key) || key.size() > 140) __builtin_trap();

  auto url = validate_asset_url(text);
  if (!url.ok()) return 0;
  if (!url->starts_with("http://") && !url->starts_with("https://")) __builtin_trap();
  auto again = validate_asset_url(*url);
  if (!again.ok() || *again != *url) __builtin_trap();
  std::string extension = extension_for_content_type(*url, text);
  if (!is_plain_name(cached_file_name(key, extension))) __builtin_trap();
  return 0;
}
