// RFC 3339 writing and strict reading, and the compact UTC digits of moved-aside file names.
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Rfc3339, FormatsUtcWithNumericOffset) {
  EXPECT_EQ(format_rfc3339_utc(1797184440), "2026-12-13T17:54:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(-1), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339_utc(1709208000), "2024-02-29T12:00:00+00:00");
  // The range runs from the first second of year 1 to the last of year 9999; one second outside it
  // on either side gives nullopt, not a clamped text.
  EXPECT_EQ(format_rfc3339_utc(-62135596800), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(253402300799), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339_utc(-62135596801), std::nullopt);
  EXPECT_EQ(format_rfc3339_utc(253402300800), std::nullopt);
  // The extremes of the type are refused too, so nothing computed ahead of the range check may
  // overflow.
  EXPECT_EQ(format_rfc3339_utc(INT64_MIN), std::nullopt);
  EXPECT_EQ(format_rfc3339_utc(INT64_MAX), std::nullopt);
}

TEST(Rfc3339, WrittenTextReadsBack) {
  // The step is 7777790 seconds, or 90 days, 29 minutes and 50 seconds, so about 40,000 samples
  // move through the time of day as well as the calendar.
  for (int64_t t = -62135596800; t < 253402300799; t += 7777777 + 13) {
    auto text = format_rfc3339_utc(t);
    ASSERT_TRUE(text.has_value()) << t;
    EXPECT_EQ(parse_rfc3339(*text), t) << *text;
  }
}

TEST(Rfc3339, ParsesOffsetsFractionsAndLeapSeconds) {
  const int64_t new_year = 1767225600;  // 2026-01-01T00:00:00Z
  // An offset is subtracted to reach UTC: 19:30 at -04:30 is midnight. One sign is U+2212, and its
  // literal is split because the escape \x92 would otherwise take in the digits after it.
  for (const char* same : {"2026-01-01T00:00:00Z", "2026-01-01t00:00:00z", "2026-01-01 00:00:00+00:00",
                           "2026-01-01T02:00:00+02:00", "2025-12-31T19:30:00-04:30", "2025-12-31T23:00:00\xE2\x88\x92" "01:00",
                           "2026-01-01T00:00:00.999Z", "2026-01-01T00:00:00.1234567891234Z", "2026-01-01T00:00:00-00:00"}) {
    EXPECT_EQ(parse_rfc3339(same), new_year) << same;
  }
  // Unix time has no place for a leap second, so second 60 shares the value of second 59.
  EXPECT_EQ(parse_rfc3339("2026-06-30T23:59:60Z"), parse_rfc3339("2026-06-30T23:59:59Z"));
  // Half a second before 1970 gives -1: the fraction is cut off the written second 59, not rounded
  // towards zero.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"), -1);
  // 23:59 is 86340 seconds; subtracting it from midnight on 29 February gives 00:01 UTC on 28
  // February.
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00+23:59"), 1709164800 - 86340);
}

TEST(Rfc3339, RejectsAnythingElse) {
  for (const char* bad : {"", "2026-01-01T00:00:00", "2026-01-01T00:00:00Z ", "2026-02-30T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-01-00T00:00:00Z",
                          "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:61Z",
                          "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00+01:60", "2026-01-01T00:00:00+0100",
                          "2026-01-01T00:00:00.Z", "2026-01-01X00:00:00Z", "2026-01-01  00:00:00Z", "26-01-01T00:00:00Z",
                          "2026-1-01T00:00:00Z", "2026-01-01T0:00:00Z", "+2026-01-01T00:00:00Z", "2026-01-01T00:00Z",
                          "2026-01-01T00:00:00ZZ", "2026-01-01T00:00:00+01:00:00"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST(Rfc3339, CompactDigitsInUtc) {
  EXPECT_EQ(format_utc_compact(1797184312), "20261213175152");
  EXPECT_EQ(format_utc_compact(0), "19700101000000");
  EXPECT_EQ(format_utc_compact(-1), "19691231235959");
}

}  // namespace
}  // namespace velmora
