// The gallery's readers of outside text: `ip` route and address output, an environment file's lines,
// a downloaded compose file through both patches, and the backend's saved profile.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/media_gallery/compose_file.h"
#include "desktop/src/media_gallery/gallery_files.h"
#include "desktop/src/media_gallery/gallery_profile.h"
#include "platform/lan_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::parse_default_route(text);
  (void)platform::parse_interface_address(text);
  (void)desktop::gallery::env_value_in(text, "DB_PASSWORD");
  const std::string patched = desktop::gallery::patch_compose_volume(text);
  (void)desktop::gallery::patch_compose_config_mount(patched, "immich-config.json");
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) (void)desktop::gallery::read_saved_profile(value);
  return 0;
}
