// Feeds arbitrary request URLs to the page protocol's serving function; whatever the URL, the answer
// is one of the table's own assets or the not-found error, and keys never hold empty or "." parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "desktop/src/assets/asset_serving.h"

namespace {

using velmora::desktop::AssetEntry;
using velmora::desktop::PolicyHash;

// A plain map stands in for the compressed table: only the look-up rules are under test here.
class MapSource final : public velmora::desktop::AssetSource {
 public:
  MapSource() {
    assets_["/index.html"] = "<!doctype html><main id=\"app\"></main>";
    assets_["/react-app/index.html"] = "<!doctype html><div id=\"root\"></div>";
    assets_["/react-app/icons/3d/trash-can.webp"] = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    assets_["/assets/index.js"] = "console.log(1)";
  }
  void setup() override {}
  std::optional<std::string> get(std::string_view key) const override {
    auto it = assets_.find(std::string(key));
    if (it == assets_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<AssetEntry> iterate() const override { return {}; }
  std::vector<PolicyHash> page_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> assets_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MapSource source;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string url = "http://kossam.localhost" + std::string(input);

  std::string key = velmora::desktop::asset_key_for_path(velmora::desktop::request_path(url, "http://kossam.localhost"));
  if (key.empty() || key.front() != '/') std::abort();
  if (key.size() > 1 && (key.find("//") != std::string::npos || key.back() == '/')) std::abort();
  if (key.find("/./") != std::string::npos || key.ends_with("/.")) std::abort();

  auto served = velmora::desktop::serve_page_request(source, url, "http://kossam.localhost");
  // "/index.html" is present, so every request is answered with one of the table's assets.
  if (!served.ok() || !source.get(served->key)) std::abort();
  if (served->content_type.empty()) std::abort();
  return 0;
}
