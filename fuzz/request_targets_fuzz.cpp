// Feeds arbitrary text to the request-target rules and the error-body decoder: every route begins
// with "/", every joined URL stays on the backend's host, every allowed route is on the list or the
// dashboard, and decoded error bodies are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "core/src/backend/backend_failure.h"
#include "core/src/backend/request_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace velmora::core;

  std::string route = normalize_api_path(text);
  if (route.empty() || route.front() != '/') std::abort();
  auto [path, query] = split_path_and_query(route);
  if (path.size() + (route.size() > path.size() ? 1 + query.size() : 0) != route.size()) std::abort();

  const std::string base = "http://127.0.0.1:9";
  auto url = backend_url(base, route);
  if (!url.ok() || url->compare(0, base.size() + 1, base + "/") != 0) std::abort();
  for (char c : *url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();

  std::string allowed = allowed_web_route(text);
  if (allowed != "/app/dashboard" && allowed != velmora::trim_unicode_whitespace(text)) std::abort();

  (void)parse_dashboard_method(text);

  velmora::HttpHeaders headers;
  size_t split = text.find('\n');
  if (split != std::string_view::npos) headers.add("Content-Type", std::string(text.substr(0, split)));
  std::string decoded = decode_reply_text(headers, split == std::string_view::npos ? text : text.substr(split + 1));
  if (!velmora::is_valid_utf8(decoded)) std::abort();
  return 0;
}
