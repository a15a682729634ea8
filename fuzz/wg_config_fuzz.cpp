// Feeds arbitrary text to the WireGuard configuration reader of the tunnel library and checks
// that nothing it accepts carries a script key into `wg setconf`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service_common/src/service_text.h"
#include "service_common/src/wg_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::service;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_wg_config(text);
  if (config.ok()) {
    std::string lower = ascii_lower(config->setconf_text);
    for (const char* key : {"preup", "postup", "predown", "postdown"}) {
      size_t at = lower.find(key);
      while (at != std::string::npos) {
        // A key only counts at the start of a line.
        if (at == 0 || lower[at - 1] == '\n') {
          size_t rest = lower.find_first_not_of(" \t", at + std::string_view(key).size());
          if (rest != std::string::npos && lower[rest] == '=') std::abort();
        }
        at = lower.find(key, at + 1);
      }
    }
  }
  (void)interface_name_for(text);
  (void)is_ip_prefix(text);
  return 0;
}
