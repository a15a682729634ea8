// ASCII classes and case rules: bytes past 0x7F are never letters, digits or space.
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Ascii, ClassesOfEveryByte) {
  // An int counter reaches 256 and ends the loop; an 8-bit one would wrap round.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up turn negative here, so the expected values are
    // worked out from b instead.
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool hex = digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    // The view's length leaves out the literal's closing NUL, so byte 0 counts as no token
    // character.
    const bool token = digit || alpha || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    EXPECT_EQ(is_ascii_digit(c), digit) << b;
    EXPECT_EQ(is_ascii_alpha(c), alpha) << b;
    EXPECT_EQ(is_ascii_hex_digit(c), hex) << b;
    EXPECT_EQ(is_http_token_char(c), token) << b;
    EXPECT_EQ(is_ascii_whitespace(c), b == 9 || b == 10 || b == 12 || b == 13 || b == 32) << b;
    EXPECT_EQ(to_ascii_lower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(to_ascii_upper(c), b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c) << b;
  }
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // -1 keeps a non-digit apart from '0', whose value is 0.
  EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(Ascii, TextsCompareAndTrimByAsciiRulesOnly) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  // The second bytes differ by 0x20, as 'A' and 'a' do, so folding that bit without a letter check
  // would match them.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII letters
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
  EXPECT_EQ(ascii_lowercase("UTF-8 \xC3\x89"), "utf-8 \xC3\x89");
  EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\fx y\f "), "x y");
  EXPECT_EQ(trim_ascii_whitespace("\v x"), "\v x");  // vertical tab is not ASCII white space here
  struct Case {
    const char* text;
    bool token;
  };
  // The empty text needs its own case: a check that only looks for bad characters would accept it.
  const Case cases[] = {{"GET", true}, {"X-Custom_1.~", true}, {"", false}, {"GE T", false}, {"a/b", false},
                        {"\xC3\xA9", false}, {"a\"", false}, {"a(b)", false}};
  for (const auto& c : cases) EXPECT_EQ(is_http_token(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace velmora
