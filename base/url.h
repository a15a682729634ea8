// The URL subset the system uses, read the way browsers read it (the WHATWG URL standard):
// absolute URLs of the schemes with a host (http, https, ws, wss, ftp), their normal form, the
// percent-encode sets, dot segments and origins. Two spellings of one address give one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// The standard's percent-encode sets, each a superset of the one before (fragment and query both
// extend the C0 control set).
enum class PercentEncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_percent_encode_set(unsigned char c, PercentEncodeSet set);
// Every byte of the set as "%" and two upper-case hex digits; the others as they are.
std::string percent_encode(std::string_view text, PercentEncodeSet set);

// 80, 443, 21 for http/ws, https/wss and ftp; -1 for any other scheme.
int special_scheme_default_port(std::string_view scheme);

// "." and ".." as a path segment, also spelled with "%2e" in either case.
bool is_single_dot_segment(std::string_view segment);
bool is_double_dot_segment(std::string_view segment);

// The path of a special URL serialised: "\" counts as "/", dot segments are resolved, each
// segment is percent-encoded with the path set, and an empty path is "/".
std::string serialize_special_path(std::string_view path);

// An absolute URL of a scheme with a host, in its normal form.
struct WebUrl {
  std::string scheme;                   // lower-case
  std::string host;                     // lower-case domain, dotted IPv4, or "[v6]" in its short form
  std::string port;                     // empty for the scheme's default port
  std::string path;                     // the serialised path, always starting with "/"
  std::optional<std::string> query;     // after "?", percent-encoded
  std::optional<std::string> fragment;  // after "#", percent-encoded
  std::string href;                     // the whole URL serialised again
};

// The lower-cased scheme when the text (after the browser's clean-up of blanks, tabs and line
// breaks) starts with one, else none.
std::optional<std::string> url_scheme(std::string_view text);

// Parses an absolute URL of a scheme with a host: scheme and host lower-cased, "\" read as "/",
// the default port dropped, "." and ".." segments resolved, numeric IPv4 hosts and IPv6 hosts
// written in their normal form, and characters a URL cannot carry percent-encoded. Fails with the
// parser's reason ("relative URL without a base", "empty host", "invalid port number", ...).
// Hosts with non-ASCII letters are refused.
Result<WebUrl> parse_web_url(std::string_view text);

// "scheme://host" with ":port" when it is not the default.
std::string url_origin(const WebUrl& url);
bool same_origin(const WebUrl& a, const WebUrl& b);

}  // namespace velmora
