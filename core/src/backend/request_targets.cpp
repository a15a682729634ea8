// Method names, routes, request URLs and the web-route allow-list of backend requests.
#include "core/src/backend/request_targets.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::core {
namespace {

bool is_unicode_whitespace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the UTF-8 sequence at text[pos]; a malformed or overlong sequence reads as one byte that
// is neither white space nor a letter.
uint32_t decode_at(std::string_view text, size_t pos, size_t& length) {
  constexpr uint32_t kMalformed = 0xFFFFFFFF;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(pos);
  length = 1;
  if (lead < 0x80) return lead;
  size_t need = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0 || pos + need >= text.size()) return kMalformed;
  uint32_t cp = lead & (0x3F >> need);
  for (size_t i = 1; i <= need; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return kMalformed;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[need] || cp > 0x10FFFF) return kMalformed;
  length = need + 1;
  return cp;
}

// Full Unicode upper-casing matters only where it turns a character into ASCII letters: every other
// non-ASCII character stays outside the token characters whatever its upper case is.
const char* ascii_upper_case_of(uint32_t cp) {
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

bool is_token_char(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
         kSymbols.find(c) != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void percent_encode_byte(std::string& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// The URL standard's path percent-encode set (C0 controls, blank, '"', '#', '<', '>', '?', '`', '{',
// '}' and everything past '~').
bool in_path_set(uint8_t b) {
  return b <= 0x20 || b >= 0x7F || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
         b == '{' || b == '}';
}

// The special-query percent-encode set (C0 controls, blank, '"', '#', '<', '>', '\'' and past '~').
bool in_query_set(uint8_t b) {
  return b <= 0x20 || b >= 0x7F || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
}

template <class Pred>
std::string percent_encode(std::string_view text, Pred in_set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (in_set(b)) percent_encode_byte(out, b);
    else out += c;
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The path of a special URL as the URL standard serialises it: "\" counts as "/", dot segments are
// resolved, and each segment is percent-encoded with the path set.
std::string serialize_special_path(std::string_view input) {
  std::vector<std::string> segments;
  // The path start state takes one leading "/" or "\".
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::string buffer;
  for (size_t i = 0; i <= input.size(); ++i) {
    bool end = i == input.size();
    char c = end ? '\0' : input[i];
    if (end || c == '/' || c == '\\') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
    } else {
      auto b = static_cast<uint8_t>(c);
      if (in_path_set(b)) percent_encode_byte(buffer, b);
      else buffer += c;
    }
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Whether "scheme://authority/" is a URL with a valid host and port (curl's URL parser decides).
bool authority_parses(std::string_view scheme, std::string_view authority) {
  if (authority.empty()) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return false;
  std::string text = std::string(scheme) + "://" + std::string(authority) + "/";
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  bool has_host = host && host[0] != '\0';
  curl_free(host);
  return has_host;
}

// Path and query of an absolute http or https URL, or none when it does not parse.
std::optional<std::string> route_of_absolute_url(std::string_view text) {
  // A URL parser first drops C0 controls and blanks at either end, then every tab and line break.
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view rest = cleaned;
  std::string_view scheme = rest.starts_with("https:") ? "https" : "http";
  rest.remove_prefix(scheme.size() + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (!authority_parses(scheme, authority)) return std::nullopt;
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  std::string route = serialize_special_path(rest.substr(0, question));
  if (question != std::string_view::npos) {
    route += '?';
    route += percent_encode(rest.substr(question + 1), in_query_set);
  }
  return route;
}

bool hex_run(std::string_view text, size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length = 1;
    if (!is_unicode_whitespace(decode_at(text, start, length))) break;
    start += length;
  }
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    size_t length = 1;
    uint32_t cp = decode_at(text, lead, length);
    if (lead + length != end || !is_unicode_whitespace(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

Result<std::string> parse_dashboard_method(std::string_view method) {
  std::string upper;
  for (size_t i = 0; i < method.size();) {
    size_t length = 1;
    uint32_t cp = decode_at(method, i, length);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (const char* ascii = ascii_upper_case_of(cp)) {
      upper += ascii;
    } else {
      upper += '\x80';  // stands for any character outside the token set
    }
    i += length;
  }
  bool valid = !upper.empty();
  for (char c : upper) valid = valid && is_token_char(c);
  if (!valid) return Error("parse dashboard method " + std::string(method));
  return upper;
}

std::string normalize_api_path(std::string_view target) {
  std::string_view trimmed = trim_unicode_whitespace(target);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    if (auto route = route_of_absolute_url(trimmed)) return *route;
  }
  if (trimmed.starts_with("/")) return std::string(trimmed);
  return "/" + std::string(trimmed);
}

std::pair<std::string, std::string> split_path_and_query(std::string_view route) {
  size_t question = route.find('?');
  if (question == std::string_view::npos) return {std::string(route), std::string()};
  return {std::string(route.substr(0, question)), std::string(route.substr(question + 1))};
}

Result<std::string> backend_url(std::string_view base_url, std::string_view route) {
  bool absolute = (base_url.starts_with("http://") && base_url.size() > 7) ||
                  (base_url.starts_with("https://") && base_url.size() > 8);
  if (!absolute) return Error("relative URL without a base");
  std::string_view target = route.substr(0, route.find('#'));
  size_t question = target.find('?');
  std::string path(target.substr(0, question));
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string url(base_url);
  url += percent_encode(path, in_path_set);
  if (question != std::string_view::npos) {
    url += '?';
    url += percent_encode(target.substr(question + 1), in_query_set);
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
  if (trimmed.starts_with(kCheckout) && hex_run(trimmed.substr(kCheckout.size()), 48)) return std::string(trimmed);
  if (trimmed.starts_with(kBillingChat) && hex_run(trimmed.substr(kBillingChat.size()), 24))
    return std::string(trimmed);
  if (trimmed.starts_with(kStoreChat) && hex_run(trimmed.substr(kStoreChat.size()), 24)) return std::string(trimmed);
  if (trimmed.starts_with(kStore) && trimmed.size() >= 8 && trimmed.size() <= 167 &&
      trimmed.substr(kStore.size()).find_first_of(" #/?") == std::string_view::npos)
    return std::string(trimmed);
  return "/app/dashboard";
}

}  // namespace velmora::core
