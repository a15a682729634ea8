// Feeds arbitrary text to what the window shell reads from pages: a bridge call is either nothing,
// or has a numeric id and object arguments; an asset URL gives an absolute path without NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = read_bridge_request(text)) {
    if (!nlohmann::json::parse(request->id, nullptr, false).is_number()) __builtin_trap();
    if (!request->args.is_object()) __builtin_trap();
  }
  if (auto path = asset_request_path(text, "asset://localhost/")) {
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}
