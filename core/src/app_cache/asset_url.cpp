// The asset URL check over the shared URL parser.
#include "core/src/app_cache/asset_url.h"

#include "base/utf8.h"

namespace velmora::core {

Result<std::string> validate_asset_url(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return Error("asset URL is required");
  auto scheme = url_scheme(trimmed);
  if (!scheme) return Error("relative URL without a base").context("parse asset URL");
  // Other schemes are refused without a full parse: only http and https are ever fetched.
  if (special_scheme_default_port(*scheme) < 0) return Error("only http and https asset URLs can be cached");
  auto url = parse_web_url(trimmed);
  if (!url.ok()) return std::move(url).error().context("parse asset URL");
  if (url->scheme != "http" && url->scheme != "https") return Error("only http and https asset URLs can be cached");
  return std::move(url->href);
}

}  // namespace velmora::core
