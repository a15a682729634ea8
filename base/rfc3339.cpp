// Proleptic Gregorian date arithmetic on 64-bit day numbers, behind the RFC 3339 helpers.
#include "base/rfc3339.h"

#include <cstdio>

namespace velmora {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime civil_from_unix(int64_t s) {
  int64_t days = s / kSecondsPerDay;
  int64_t rem = s % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  const auto r = static_cast<unsigned>(rem);
  return {y, m, d, r / 3600, r / 60 % 60, r % 60};
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` ASCII digits at text[pos]; advances pos.
bool digits(std::string_view text, size_t& pos, size_t n, unsigned& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::string> format_rfc3339_utc(int64_t unix_seconds) {
  static const int64_t kFirst = days_from_civil(1, 1, 1) * kSecondsPerDay;
  static const int64_t kLast = days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
  if (unix_seconds < kFirst || unix_seconds > kLast) return std::nullopt;
  const CivilTime t = civil_from_unix(unix_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u+00:00", static_cast<long long>(t.year), t.month,
                t.day, t.hour, t.minute, t.second);
  return std::string(buf);
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;

  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second counts as the last second of its minute

  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;  // whole seconds are kept; the fraction only has to be well-formed
  }

  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else {
    int sign;
    if (pos < text.size() && text[pos] == '+') {
      sign = 1;
      ++pos;
    } else if (pos < text.size() && text[pos] == '-') {
      sign = -1;
      ++pos;
    } else if (text.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      sign = -1;
      pos += 3;
    } else {
      return std::nullopt;
    }
    unsigned oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  }
  if (pos != text.size()) return std::nullopt;

  const int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return local - offset;
}

std::string format_utc_compact(int64_t unix_seconds) {
  const CivilTime t = civil_from_unix(unix_seconds);
  char buf[48];
  const char* year_format = t.year < 0 ? "%05lld" : t.year > 9999 ? "+%lld" : "%04lld";
  int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(t.year));
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%02u%02u%02u%02u%02u", t.month, t.day, t.hour, t.minute,
                t.second);
  return std::string(buf);
}

}  // namespace velmora
