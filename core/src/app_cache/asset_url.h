// Reading remote asset addresses the way a browser does, so that two spellings of one address
// (upper-case host, missing path, "." segments, a default port) give one cache entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::core {

// An absolute URL of a scheme with a host (http, https, ws, wss, ftp), in its normal form.
struct WebUrl {
  std::string scheme;  // lower-case
  std::string path;    // the serialised path, always starting with "/"
  std::string href;    // the whole URL serialised again
};

// The lower-cased scheme when the text (after the browser's clean-up of blanks, tabs and line
// breaks) starts with one, else none.
std::optional<std::string> url_scheme(std::string_view text);

// Parses an absolute URL of a scheme with a host by the WHATWG URL standard: scheme and host
// lower-cased, "\" read as "/", the default port dropped, "." and ".." segments resolved, numeric
// IPv4 hosts and IPv6 hosts written in their normal form, and characters a URL cannot carry
// percent-encoded. Fails with the parser's reason ("relative URL without a base", "empty host",
// "invalid port number", ...). Hosts with non-ASCII letters are refused.
Result<WebUrl> parse_web_url(std::string_view text);

// The asset URL check: trimmed, parsed, and only http or https. Errors: "asset URL is required",
// "parse asset URL" (over the parser's reason), "only http and https asset URLs can be cached".
// Returns the URL serialised again.
Result<std::string> validate_asset_url(std::string_view text);

}  // namespace velmora::core
