// Parsing and ordering of semantic versions (semver 2.0.0).
#include "desktop/src/app/semantic_version.h"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace velmora::desktop {
namespace {

// Parses version text strictly and orders the results. The parser cuts from the right, first build
// metadata at the plus sign, then the pre-release at the dash, and what remains must be three
// numbers. Thus 1.2.3-rc.1+5 gives 1, 2, 3, the pre-release parts rc and 1, and the build part 5.
// Comparison relies on the parser's refusal of leading zeros in numeric pre-release parts.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

Result<uint64_t> parse_number(std::string_view s, const char* what) {
  // A lone 0 passes, but 01 is refused, as is an empty part.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return Error(std::string("invalid ") + what + " version number");
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return Error(std::string(what) + " version number too large");
    value = value * 10 + digit;
  }
  return value;
}

// Empty parts are kept, so 1..2 yields three parts with an empty middle one, which the callers'
// checks then reject.
std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(separator, start);
    parts.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Comparing digits as text avoids any size limit: 9 sorts before 10 because it is shorter, and
    // equal lengths compare digit by digit.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so length decides
    return a <=> b;
  }
  // A numeric identifier sorts before one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A pre-release comes before its release.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i) {
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  // When all shared parts are equal the shorter list comes first: alpha before alpha.1.
  if (auto c = pre_release.size() <=> other.pre_release.size(); c != 0) return c;
  return build <=> other.build;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The plus sign is looked for first because build metadata may itself contain a dash: 1.0.0+a-b
  // has no pre-release.
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    v.build = split(core.substr(plus + 1), '.');
    for (const auto& id : v.build) {
      if (!valid_identifier(id)) return Error("invalid build metadata in version " + std::string(text));
    }
    core = core.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so 1.0.0-a-b has the
  // single pre-release part a-b.
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = split(core.substr(dash + 1), '.');
    for (const auto& id : v.pre_release) {
      if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return Error("invalid pre-release in version " + std::string(text));
      }
    }
    core = core.substr(0, dash);
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return Error("version " + std::string(text) + " is not major.minor.patch");
  v.major = VEL_TRY(parse_number(numbers[0], "major"));
  v.minor = VEL_TRY(parse_number(numbers[1], "minor"));
  v.patch = VEL_TRY(parse_number(numbers[2], "patch"));
  return v;
}

}  // namespace velmora::desktop
