// Percent-encoding keeps the unreserved set; decoding restores bytes and leaves stray "%" alone.
#include "base/percent_encoding.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Encodes and decodes fixed strings, then sends all 256 byte values through both functions and
// expects them back.
TEST(PercentEncoding, EncodesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(percent_encode_query_value("a b/\xC3\xBC~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(percent_encode_query_value("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_query_value("a+b=c&d?e#f%g"), "a%2Bb%3Dc%26d%3Fe%23f%25g");
  EXPECT_EQ(percent_encode_query_value(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(percent_encode_query_value(""), "");
}

TEST(PercentEncoding, DecodesAndRoundTripsAllBytes) {
  EXPECT_EQ(percent_decode("/react-app/icons/3d/trash%2Dcan.webp"), "/react-app/icons/3d/trash-can.webp");
  EXPECT_EQ(percent_decode("%e2%82%AC"), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%2"), "%2");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // The first "%" is followed by "%4", which is not two hex digits, so it stays; decoding goes on
  // at the next character, where "%41" gives "A".
  EXPECT_EQ(percent_decode("%%41"), "%A");
  std::string all;
  // The counter is an int because an 8-bit type could never reach 256.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(percent_decode(percent_encode_query_value(all)), all);
}

}  // namespace
}  // namespace velmora
