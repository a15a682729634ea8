// Serving a request of the shell's page protocol from the asset source: the request path, its asset
// key, the ".html" / "/index.html" / "index.html" fallbacks, and the content type.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/src/assets/asset_table.h"

namespace velmora::desktop {

struct ServedAsset {
  std::string key;           // the asset key that was found
  std::string content_type;
  std::string body;          // HTML pages as UTF-8 text, other assets as their bytes
};

// The path of a request: the part of the URL after the page origin and before "?" or "#", one
// trailing "/" removed, percent-decoded (lossy UTF-8); empty for a URL outside the origin.
std::string request_path(std::string_view url, std::string_view page_origin);

// The asset key of a path: "/" and the path's components joined by "/", where "/" and "\" separate
// components and empty ones and "." are dropped.
std::string asset_key_for_path(std::string_view path);

// Serves one request of the page protocol. Fails with "asset not found: <path>" when neither the
// path nor any fallback is in the table.
Result<ServedAsset> serve_page_request(const AssetSource& assets, std::string_view url, std::string_view page_origin);

}  // namespace velmora::desktop
