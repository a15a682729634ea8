// Parsing and serialising absolute URLs of the special schemes as browsers do (the WHATWG URL
// standard), written out because no Debian package offers that standard's parser.
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/percent_encoding.h"

namespace velmora {
namespace {

// What browsers do before parsing: no C0 controls or blanks at the ends, no tabs or line breaks.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  // Tabs and line breaks go from the middle too, so a scheme split by a line break is still read
  // whole. Blanks inside the text stay, for later steps to encode or refuse.
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Length of the scheme before its ":", or 0 when the text does not start with one.
size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal; none when invalid.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" has no digits left after this and counts as 0. A lone "0" stays decimal, because
    // both prefix tests need two characters.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex_digit(c)) digit = hex_digit_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stops overflow
  }
  return value;
}

// The labels of a host between its dots; one trailing empty label (a final ".") is dropped.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', start)) {
    labels.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  labels.push_back(host.substr(start));
  // At least one label is left, even for an empty host, so ends_in_number can call back(). Only
  // one empty label goes: "1.." still gives "1" and "", which parse_ipv4 refuses.
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  return labels;
}

// The standard's "ends in a number" test: the last label (after one trailing ".") is numeric.
bool ends_in_number(std::string_view host) {
  std::string_view last = host_labels(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  // A bare "0x" passes, as all_of holds for an empty range. The digit test above also takes "09",
  // which then fails in parse_ipv4 as bad octal and is not kept as a domain name.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex_digit);
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = host_labels(host);
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return Error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  // The last number has 5 - n bytes to fill: the limit is 1 << 32 for one number and 1 << 8 for
  // four. The part count checked above keeps this shift between 8 and 32.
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

// Takes the text between the brackets. Pieces are stored from the left, `compress` remembers where
// "::" stood, and the pieces after it are moved to the end before the short form is written. An
// empty text fails, having neither eight pieces nor a "::".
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
    // The "::" takes one piece, left zero, so it stands for at least one. Later pieces are stored
    // from this index on.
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
    while (length < 4 && p < input.size() && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return invalid;
      // The digits just read as hexadecimal were the first decimal part of a dotted tail, so go
      // back and read them again. The tail fills two pieces, hence it can start at piece 6 at the
      // latest.
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (p < input.size()) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return invalid;
        }
        if (p >= input.size() || !is_ascii_digit(at(p))) return invalid;
        while (p < input.size() && is_ascii_digit(at(p))) {
          int n = at(p) - '0';
          // -1 means no digit yet. A part that is already 0 takes no further digit, so "01" is
          // refused here, unlike in a plain IPv4 host, where it is octal.
          if (part == -1) part = n;
          else if (part == 0) return invalid;
          else part = part * 10 + n;
          if (part > 255) return invalid;
          ++p;
        }
        // Two parts share a piece: 1 and 2 give 0x0102. After the fourth part the loop goes on
        // only if text is left, which the check at its top refuses, so the dotted form must end
        // the address.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (p < input.size() && at(p) == ':') {
      // A single ":" at the end is refused, but in "1::" a second one follows, which the next
      // round takes as the compression.
      ++p;
      if (p >= input.size()) return invalid;
    } else if (p < input.size()) {
      return invalid;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", compress is 2 and
    // piece is 3, so there is one swap, of address[7] with address[2], and zeros are left between.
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
    // Only a strictly longer run replaces the best, so the first of equal runs wins. Starting from
    // length 1 leaves a single zero written as "0", and best_start then stays 8, which no index
    // matches.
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
      // A piece before the run has already written its own ":", so one more completes the "::"; at
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    uint16_t v = address[i];
    // The body runs once even for zero, which gives "0", and stops at the highest nonzero digit,
    // so no leading zeros appear.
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

// Brackets are tested on the raw text. Any other host is percent-decoded first, so that the
// forbidden characters, the lower-casing and the number test apply to what the escapes stand for.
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
    // A "%" still there after decoding is refused, so the host is decoded once only. An escaped
    // "/" or "@" is refused as well and cannot end up in the serialised host.
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    if (u < 0x20 || u == 0x7F || kForbidden.find(c) != std::string_view::npos) return Error("invalid domain character");
    c = to_ascii_lower(c);
  }
  if (domain.empty()) return Error("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

// "%" is in none of the sets, so escapes already in a text are kept and not encoded twice. Bytes
// from 0x7F up are in all of them, so non-ASCII text is encoded byte by byte.
bool in_percent_encode_set(unsigned char c, PercentEncodeSet set) {
  // Each set is the one before it plus a few more characters.
  const bool c0 = c < 0x20 || c > 0x7E;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  const bool query = c0 || any_of(" \"#<>");
  const bool path = query || any_of("?`{}");
  switch (set) {
    case PercentEncodeSet::c0_control: return c0;
    // Built on the control set and not on `query`: "#" stays as it is in a fragment, while "`" is
    // encoded.
    case PercentEncodeSet::fragment: return c0 || any_of(" \"<>`");
    case PercentEncodeSet::query: return query;
    case PercentEncodeSet::special_query: return query || c == '\'';
    case PercentEncodeSet::path: return path;
    case PercentEncodeSet::userinfo: return path || any_of("/:;=@[\\]^|");
  }
  return true;
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes from 0x80 up as
    // well.
    auto c = static_cast<unsigned char>(ch);
    if (in_percent_encode_set(c, set)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Compares exactly, so the scheme must already be lower-case. parse_web_url also uses the -1 to
// refuse schemes it does not handle.
int special_scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_single_dot_segment(std::string_view segment) { return segment == "." || ascii_iequals(segment, "%2e"); }

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

std::string serialize_special_path(std::string_view input) {
  std::vector<std::string> segments;
  // The path start state takes one leading "/" or "\".
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::string buffer;
  // Runs one step past the last character so that the final segment is closed by the same code as
  // the others.
  for (size_t i = 0; i <= input.size(); ++i) {
    const bool end = i == input.size();
    const char c = end ? '\0' : input[i];
    if (end || c == '/' || c == '\\') {
      // The buffer is already encoded, but "%" is left alone, so "%2e" can still be recognised.
      // ".." with nothing to remove is ignored: "/../a" gives "/a".
      if (is_double_dot_segment(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the closing slash:
        // "/a/b/.." becomes "/a/".
        if (end) segments.emplace_back();
      } else if (is_single_dot_segment(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
    } else {
      buffer += percent_encode(std::string_view(&input[i], 1), PercentEncodeSet::path);
    }
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Tells only which scheme is written, known or not; "mailto:x" gives "mailto", which parse_web_url
// refuses.
std::optional<std::string> url_scheme(std::string_view text) {
  std::string cleaned = clean_input(text);
  size_t length = scheme_length(cleaned);
  if (length == 0) return std::nullopt;
  std::string scheme = cleaned.substr(0, length);
  for (char& c : scheme) c = to_ascii_lower(c);
  return scheme;
}

Result<WebUrl> parse_web_url(std::string_view text) {
  std::string input = clean_input(text);
  size_t scheme_end = scheme_length(input);
  if (scheme_end == 0) return Error("relative URL without a base");
  WebUrl url;
  url.scheme = input.substr(0, scheme_end);
  for (char& c : url.scheme) c = to_ascii_lower(c);
  int port_default = special_scheme_default_port(url.scheme);
  if (port_default < 0) return Error("not a URL with a host");

  std::string_view rest(input);
  rest.remove_prefix(scheme_end + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  std::string userinfo;
  // The last "@" ends the credentials; earlier ones belong to them and are encoded as "%40".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Error("empty host");
    size_t colon = credentials.find(':');
    std::string username = percent_encode(credentials.substr(0, colon), PercentEncodeSet::userinfo);
    std::string password =
        colon == std::string_view::npos ? std::string() : percent_encode(credentials.substr(colon + 1), PercentEncodeSet::userinfo);
    // Empty credentials vanish together with their "@", and an empty password with its ":". What
    // is left goes into href only, so neither the host nor the origin shows it.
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
      if (!is_ascii_digit(c)) return Error("invalid port number");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so the value cannot overflow however long the text is.
      if (value > 65535) return Error("invalid port number");
    }
    // "h:" counts as no port, and leading zeros are lost: "0080" is 80, which http then drops as
    // its default.
    if (!digits.empty() && static_cast<int>(value) != port_default) port = std::to_string(value);
  }
  auto host = parse_host(host_text);
  if (!host.ok()) return std::move(host).error();

  size_t path_end = rest.find_first_of("?#");
  url.path = serialize_special_path(rest.substr(0, path_end));
  std::string tail;
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  if (!rest.empty() && rest.front() == '?') {
    size_t hash = rest.find('#');
    // `hash` counts from the "?", so the query is hash - 1 long: in "?a=1#x" it is 4 and the query
    // is "a=1". A bare "?" gives a query that is present but empty, and href keeps the "?".
    std::string_view query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    url.query = percent_encode(query, PercentEncodeSet::special_query);
    tail += "?" + *url.query;
    rest.remove_prefix(1 + query.size());
  }
  if (!rest.empty() && rest.front() == '#') {
    url.fragment = percent_encode(rest.substr(1), PercentEncodeSet::fragment);
    tail += "#" + *url.fragment;
  }

  url.host = std::move(host).value();
  url.port = port;
  url.href = url.scheme + "://" + userinfo + url.host + (port.empty() ? "" : ":" + port) + url.path + tail;
  return url;
}


std::string url_origin(const WebUrl& url) {
  return url.scheme + "://" + url.host + (url.port.empty() ? "" : ":" + url.port);
}

bool same_origin(const WebUrl& a, const WebUrl& b) { return url_origin(a) == url_origin(b); }

}  // namespace velmora
