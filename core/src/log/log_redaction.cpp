// Finds http and https URLs in free text (up to a blank, a quote, an angle bracket or a closing
// parenthesis) and rewrites their secrets.
#include "core/src/log/log_redaction.h"

#include <cctype>

#include "base/http_client.h"

namespace velmora::core {
namespace {

// Copies text through unchanged except for the URLs it finds in it. redact_urls tries
// scheme_length at successive positions, extends a match up to the first character ends_url
// accepts, and passes that slice with the scheme's length to redact_url. That function strips the
// credentials, cuts out the query and has redact_query replace its values. No state is kept
// between calls.
bool starts_with_scheme(std::string_view text, size_t at, std::string_view scheme) {
  if (text.size() - at < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != scheme[i]) return false;
  return true;
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' ||
         c == '`';
}

std::string redact_query(std::string_view query) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = query.find('&', start);
    std::string_view part = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only the first '=' splits name from value, so a value holding '=' is replaced whole. A part
    // without '=' may itself be the secret and goes entirely, while an empty part stays empty:
    // "a=1&tok&&b=" becomes "a=…&…&&b=…".
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos)
      out.append(part.substr(0, eq + 1)).append(kRedactedValue);
    else if (!part.empty())
      out.append(kRedactedValue);
    if (end == std::string_view::npos) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

size_t scheme_length(std::string_view text, size_t at) {
  if (starts_with_scheme(text, at, "https://")) return 8;
  if (starts_with_scheme(text, at, "http://")) return 7;
  return 0;
}

std::string redact_url(std::string_view url, size_t scheme_end) {
  const std::string bare = url_without_credentials(url);
  std::string_view rest(bare);
  // scheme_end was measured on the raw URL but is applied to the stripped copy, so stripping must
  // leave the scheme at its original length. Starting there skips the two slashes of "://".
  const size_t authority_end = rest.find_first_of("/?#", scheme_end);
  if (authority_end == std::string_view::npos) return bare;
  std::string out(rest.substr(0, authority_end));
  rest.remove_prefix(authority_end);
  const size_t query_start = rest.find('?');
  const size_t fragment_start = rest.find('#');
  // A '?' after the '#' belongs to the fragment and starts no query.
  if (query_start == std::string_view::npos || (fragment_start != std::string_view::npos && fragment_start < query_start)) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, query_start + 1));
  // For "/p?a=1#x" the '?' is at 2 and the '#' at 6, so 6 - 2 - 1 = 3 characters, "a=1", are
  // taken.
  std::string_view query = rest.substr(query_start + 1, fragment_start == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : fragment_start - query_start - 1);
  out.append(redact_query(query));
  if (fragment_start != std::string_view::npos) out.append(rest.substr(fragment_start));
  return out;
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t scheme_end = scheme_length(text, i);
    if (scheme_end == 0) continue;
    size_t end = i + scheme_end;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(copied, i - copied));
    out.append(redact_url(text.substr(i, end - i), scheme_end));
    copied = end;
    // The loop's ++i then lands on end, the terminator. A match spans at least the scheme, so end
    // - 1 cannot fall below i.
    i = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmora::core
