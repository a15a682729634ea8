// The page protocol's look-up rules. Only table look-ups happen here, so no request can reach a file.
#include "desktop/src/assets/asset_serving.h"

#include "base/percent_encoding.h"
#include "base/utf8.h"
#include "desktop/src/assets/content_type.h"

namespace velmora::desktop {
namespace {

// Turns a page URL into an asset body with its content type. serve_page_request strips the origin,
// query and fragment through request_path, builds fallback names from the path, and normalises
// each into a table key until one is found. The key that matched decides whether the body is
// treated as HTML text, while the requested path is what the content type falls back on.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string request_path(std::string_view url, std::string_view page_origin) {
  if (url.substr(0, page_origin.size()) != page_origin) return {};
  std::string_view rest = url.substr(page_origin.size());
  // "http://host.example" must not pass for the origin "http://host".
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Decoding comes after the cut at "?" and "#", so an encoded "%3F" stays part of the path.
  return to_lossy_utf8(percent_decode(rest));
}

std::string asset_key_for_path(std::string_view path) {
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // "a//./b\c" becomes "/a/b/c". A ".." is kept as an ordinary component and matches only a key
    // that contains it.
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

Result<ServedAsset> serve_page_request(const AssetSource& assets, std::string_view url, std::string_view page_origin) {
  std::string path = request_path(url, page_origin);
  // The bare origin, with or without its slash, and a URL outside the origin both arrive here as
  // an empty path.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  ServedAsset served;
  // "about" tries "/about", "/about.html", "/about/index.html" and then "/index.html", so the
  // look-up fails only when the index page is absent too.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  std::optional<std::string> body;
  for (const auto& candidate : candidates) {
    served.key = asset_key_for_path(candidate);
    body = assets.get(served.key);
    if (body) break;
  }
  if (!body) return Error("asset not found: " + path);

  // The served bytes decide first; SVG and unrecognised bytes go by the requested path.
  auto sniffed = sniff_content_type(*body);
  if (sniffed && *sniffed != "text/plain" && !ends_with(path, ".svg")) {
    served.content_type = std::string(*sniffed);
  } else {
    served.content_type = std::string(content_type_for_path(path));
  }
  served.body = ends_with(served.key, ".html") ? to_lossy_utf8(*body) : std::move(*body);
  return served;
}

}  // namespace velmora::desktop
