// Method names, routes, request URLs and the web-route allow-list of backend requests.
#include "core/src/backend/request_targets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/url.h"

namespace velmora::core {
namespace {

// Full Unicode upper-casing matters only where it turns a character into ASCII letters: every other
// non-ASCII character stays outside the token characters whatever its upper case is.
const char* ascii_upper_case_of(char32_t cp) {
  // One character may expand to several letters, so the result is a string; null tells
  // parse_dashboard_method that the character has no ASCII upper case.
  switch (cp) {
    case 0x00DF: return "SS";   // sharp s
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

// Path and query of an absolute http or https URL, or none when it does not parse.
std::optional<std::string> route_of_absolute_url(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url.ok()) return std::nullopt;
  // The "?" is kept whenever a query is present: path "/a" with query "b=1" gives "/a?b=1".
  return url->query ? url->path + "?" + *url->query : url->path;
}

bool hex_run(std::string_view text, size_t count) {
  // The length must match exactly, so neither a shorter nor a longer identifier passes; both
  // letter cases of hex digits are left to is_ascii_hex_digit.
  return text.size() == count && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

}  // namespace

Result<std::string> parse_dashboard_method(std::string_view method) {
  std::string upper;
  for (size_t i = 0; i < method.size();) {
    auto decoded = decode_utf8_at(method, i);
    const char32_t cp = decoded ? decoded->code_point : kReplacementCharacter;
    if (cp < 0x80) {
      upper += to_ascii_upper(static_cast<char>(cp));
    } else if (const char* ascii = ascii_upper_case_of(cp)) {
      upper += ascii;
    } else {
      // The marker makes the token check below fail, so an unmappable character rejects the whole
      // name instead of being dropped from it.
      upper += '\x80';  // stands for any character outside the token set
    }
    // A malformed sequence advances by one byte, so the loop ends on any input.
    i += decoded ? decoded->length : 1;
  }
  // The check runs on the upper-cased text, but the error quotes the method as it was passed in.
  if (!is_http_token(upper)) return Error("parse dashboard method " + std::string(method));
  return upper;
}

std::string normalize_api_path(std::string_view target) {
  std::string_view trimmed = trim_unicode_whitespace(target);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    // A text that does not parse as a URL falls through and is treated as a relative route, so it
    // gets a "/" in front.
    if (auto route = route_of_absolute_url(trimmed)) return *route;
  }
  if (trimmed.starts_with("/")) return std::string(trimmed);
  return "/" + std::string(trimmed);
}

std::pair<std::string, std::string> split_path_and_query(std::string_view route) {
  // Only the first "?" splits: "/a?b=1?c" gives "/a" and "b=1?c".
  size_t question = route.find('?');
  if (question == std::string_view::npos) return {std::string(route), std::string()};
  return {std::string(route.substr(0, question)), std::string(route.substr(question + 1))};
}

Result<std::string> backend_url(std::string_view base_url, std::string_view route) {
  // The scheme prefixes are 7 and 8 characters long, so the size tests demand at least one
  // character after them.
  bool absolute = (base_url.starts_with("http://") && base_url.size() > 7) ||
                  (base_url.starts_with("https://") && base_url.size() > 8);
  if (!absolute) return Error("relative URL without a base");
  // The fragment is cut before the "?" is looked for, so a "?" inside the fragment does not start
  // a query. For example, "/a\b?c=\d#e" leaves path "/a\b" and query "c=\d".
  std::string_view target = route.substr(0, route.find('#'));
  size_t question = target.find('?');
  std::string path(target.substr(0, question));
  // Only the path has its backslashes turned into slashes, giving "/a/b" in that example; those in
  // the query stay.
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string url(base_url);
  url += percent_encode(path, PercentEncodeSet::path);
  if (question != std::string_view::npos) {
    url += '?';
    url += percent_encode(target.substr(question + 1), PercentEncodeSet::special_query);
  }
  return url;
}

std::string allowed_web_route(std::string_view route) {
  static constexpr std::array<std::string_view, 9> kRoutes = {
      "/app/store",   "/app/mails",   "/app/top-up",   "/app/create",    "/app/stripe",
      "/app/account", "/app/billing", "/app/coupons", "/app/premium-ai"};
  std::string_view trimmed = trim_unicode_whitespace(route);
  for (auto allowed : kRoutes)
    if (trimmed == allowed) return std::string(trimmed);

  constexpr std::string_view kCheckout = "/store/subscriptions/checkout/";
  constexpr std::string_view kBillingChat = "/app/billing/chat/";
  constexpr std::string_view kStoreChat = "/app/store/chat/";
  constexpr std::string_view kStore = "/store/";
  // An identifier of the wrong length is not rescued by the general "/store/" rule below, because
  // the rest of such a route still contains a "/".
  if (trimmed.starts_with(kCheckout) && hex_run(trimmed.substr(kCheckout.size()), 48)) return std::string(trimmed);
  if (trimmed.starts_with(kBillingChat) && hex_run(trimmed.substr(kBillingChat.size()), 24))
    return std::string(trimmed);
  if (trimmed.starts_with(kStoreChat) && hex_run(trimmed.substr(kStoreChat.size()), 24)) return std::string(trimmed);
  // The prefix takes 7 characters, so 1 to 160 remain for a single segment; a further "/", a
  // query, a fragment or a space rules the route out.
  if (trimmed.starts_with(kStore) && trimmed.size() >= 8 && trimmed.size() <= 167 &&
      trimmed.substr(kStore.size()).find_first_of(" #/?") == std::string_view::npos)
    return std::string(trimmed);
  return "/app/dashboard";
}

}  // namespace velmora::core
