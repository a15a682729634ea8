// Turning what the front end asks for into backend targets: the method name, the route below the
// backend base URL (an absolute URL keeps only its path and query), the signing split, the joined
// request URL, and the allow-list of web routes that the authenticated handoff may open.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/utf8.h"  // trim_unicode_whitespace, which routes are trimmed with

namespace velmora::core {

// The method name, upper-cased (full Unicode upper-casing): one of the nine standard methods or an
// extension method made only of HTTP token characters. Anything else fails with the single message
// "parse dashboard method <text as passed in>".
Result<std::string> parse_dashboard_method(std::string_view method);

// A route that begins with "/": the trimmed text; for a text beginning with "http://" or "https://"
// that parses as a URL, its path plus "?" and its query when it has one (host, port, credentials and
// fragment dropped); "/" put in front of anything else. Never fails.
std::string normalize_api_path(std::string_view target);

// The text before the first "?" and the text after it (empty without "?").
std::pair<std::string, std::string> split_path_and_query(std::string_view route);

// The request URL: the base URL immediately followed by the route, so "//other.host/x" stays on the
// backend's host. Characters a URL cannot carry (blanks, controls, non-ASCII) are percent-encoded and
// a fragment is dropped, as a URL parser would; the signature still covers the route as it was.
// Fails when the base URL is not an absolute http or https URL.
Result<std::string> backend_url(std::string_view base_url, std::string_view route);

// The trimmed route when it is on the allow-list of web routes, else "/app/dashboard".
std::string allowed_web_route(std::string_view route);

}  // namespace velmora::core
