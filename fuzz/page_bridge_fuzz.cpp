// Feeds arbitrary text to what the window shell reads from pages: a bridge call is either nothing, or
// has a whole-number or text id and object arguments; the line splitter keeps lines whole and bounded;
// an asset URL gives an absolute path without NUL bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = read_bridge_request(text)) {
    auto id = nlohmann::json::parse(request->id, nullptr, false);
    if (!id.is_number() && !id.is_string()) __builtin_trap();
    if (id.is_number_float() && id.get<double>() != std::floor(id.get<double>())) __builtin_trap();
    if (!request->args.is_object()) __builtin_trap();
  }
  // Split with a small limit so that refusals are reached too.
  BridgeLineReader reader(64);
  size_t whole = 0;
  auto sink = [&](std::string line, bool oversized) {
    if (!oversized && line.size() > 64) __builtin_trap();
    if (line.find('\n') != std::string::npos) __builtin_trap();
    whole += line.size();
  };
  for (size_t at = 0; at < text.size(); at += 13) reader.feed(text.substr(at, 13), sink);
  reader.finish(sink);
  if (whole > text.size()) __builtin_trap();
  if (auto path = asset_request_path(text, "asset://localhost/")) {
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}
