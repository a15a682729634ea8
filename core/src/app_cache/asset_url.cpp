// Browser-compatible parsing of absolute http(s) URLs: the subset of the WHATWG URL standard that
// hosted schemes use, written out because no Debian package offers that standard's parser.
#include "core/src/app_cache/asset_url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/percent_encoding.h"
#include "core/src/backend/request_targets.h"

namespace velmora::core {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the standard, each a superset of the one before.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

template <class InSet>
std::string encode(std::string_view text, InSet in_set) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// What browsers do before parsing: no C0 controls or blanks at the ends, no tabs or line breaks.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Length of the scheme before its ":", or 0 when the text does not start with one.
size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal; none when invalid.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stops overflow
  }
  return value;
}

// The standard's "ends in a number" test: the last label (after one trailing ".") is numeric.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', start)) {
    labels.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  labels.push_back(host.substr(start));
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', start)) {
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(host.substr(start));
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return Error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return Error("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

Result<std::string> parse_ipv6(std::string_view input) {
  const Error invalid("invalid IPv6 address");
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return invalid;
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (p < input.size()) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return invalid;
        }
        if (p >= input.size() || !is_digit(at(p))) return invalid;
        while (p < input.size() && is_digit(at(p))) {
          int n = at(p) - '0';
          if (part == -1) part = n;
          else if (part == 0) return invalid;
          else part = part * 10 + n;
          if (part > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (p < input.size() && at(p) == ':') {
      ++p;
      if (p >= input.size()) return invalid;
    } else if (p < input.size()) {
      return invalid;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    size_t index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(address[index], address[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }

  // The first longest run of two or more zero pieces is written "::".
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    uint16_t v = address[i];
    do {
      hex.insert(hex.begin(), kDigits[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_host(std::string_view host) {
  if (host.empty()) return Error("empty host");
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error("invalid IPv6 address");
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  std::string domain = percent_decode(host);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return Error("international domain names are not supported");
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    if (u < 0x20 || u == 0x7F || kForbidden.find(c) != std::string_view::npos) return Error("invalid domain character");
    c = lower(c);
  }
  if (domain.empty()) return Error("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Resolves "." and ".." segments the way the standard's path state does; `path` is what follows
// the authority up to "?" or "#", with "\" already counting as "/".
std::string parse_path(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  auto is_single_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_double_dot = [](std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) return s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E.";
    if (s.size() == 6) {
      std::string l(s);
      for (char& c : l) c = lower(c);
      return l == "%2e%2e";
    }
    return false;
  };
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t stop = path.find_first_of("/\\", start);
    bool last = stop == std::string_view::npos;
    std::string buffer = encode(path.substr(start, last ? std::string_view::npos : stop - start), in_path_set);
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    if (last) break;
    start = stop + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  std::string cleaned = clean_input(text);
  size_t length = scheme_length(cleaned);
  if (length == 0) return std::nullopt;
  std::string scheme = cleaned.substr(0, length);
  for (char& c : scheme) c = lower(c);
  return scheme;
}

Result<WebUrl> parse_web_url(std::string_view text) {
  std::string input = clean_input(text);
  size_t scheme_end = scheme_length(input);
  if (scheme_end == 0) return Error("relative URL without a base");
  WebUrl url;
  url.scheme = input.substr(0, scheme_end);
  for (char& c : url.scheme) c = lower(c);
  int port_default = default_port(url.scheme);
  if (port_default < 0) return Error("not a URL with a host");

  std::string_view rest(input);
  rest.remove_prefix(scheme_end + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  std::string userinfo;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Error("empty host");
    size_t colon = credentials.find(':');
    std::string username = encode(credentials.substr(0, colon), in_userinfo_set);
    std::string password =
        colon == std::string_view::npos ? std::string() : encode(credentials.substr(colon + 1), in_userinfo_set);
    if (!username.empty() || !password.empty()) {
      userinfo = username;
      if (!password.empty()) userinfo += ":" + password;
      userinfo += "@";
    }
  }

  // The port starts at the first ":" outside an IPv6 literal's brackets.
  size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_colon);
  std::string port;
  if (port_colon != std::string_view::npos) {
    std::string_view digits = authority.substr(port_colon + 1);
    uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return Error("invalid port number");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return Error("invalid port number");
    }
    if (!digits.empty() && static_cast<int>(value) != port_default) port = std::to_string(value);
  }
  auto host = parse_host(host_text);
  if (!host.ok()) return std::move(host).error();

  size_t path_end = rest.find_first_of("?#");
  url.path = parse_path(rest.substr(0, path_end));
  std::string tail;
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  if (!rest.empty() && rest.front() == '?') {
    size_t hash = rest.find('#');
    std::string_view query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    tail += "?" + encode(query, in_special_query_set);
    rest.remove_prefix(1 + query.size());
  }
  if (!rest.empty() && rest.front() == '#') tail += "#" + encode(rest.substr(1), in_fragment_set);

  url.href = url.scheme + "://" + userinfo + *host + (port.empty() ? "" : ":" + port) + url.path + tail;
  return url;
}

Result<std::string> validate_asset_url(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return Error("asset URL is required");
  auto scheme = url_scheme(trimmed);
  if (!scheme) return Error("relative URL without a base").context("parse asset URL");
  // Other schemes are refused without a full parse: only http and https are ever fetched.
  if (default_port(*scheme) < 0) return Error("only http and https asset URLs can be cached");
  auto url = parse_web_url(trimmed);
  if (!url.ok()) return std::move(url).error().context("parse asset URL");
  if (url->scheme != "http" && url->scheme != "https") return Error("only http and https asset URLs can be cached");
  return std::move(url->href);
}

}  // namespace velmora::core
