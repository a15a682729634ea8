// The UTF-8 codec: decoding by the well-formed table, the maximal-subpart rule of replacement,
// finding a character from its end, encoding, and trimming white space.
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    size_t length;  // 0: ill-formed
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9x", 0xE9, 2},
      {"\x80", 0, 0},              // continuation byte alone
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},              // cut off by the end
      {"\xE2\x82", 0, 0},
      {"\xE2\x82x", 0, 0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_utf8_at(c.bytes, 0);
    if (c.length == 0) {
      EXPECT_FALSE(decoded.has_value()) << testing::PrintToString(c.bytes);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded->code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded->length, c.length) << testing::PrintToString(c.bytes);
  }
  EXPECT_FALSE(decode_utf8_at("a", 1).has_value());
}

TEST(Utf8, LossyConversionReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
      {"\xED\xA0\x80", fffd(3)},          // a surrogate: no byte after ED can follow
      {"\xF4\x90\x80\x80", fffd(4)},      // past U+10FFFF
      {"\xC0\xAF", fffd(2)},
      {"\xE0\x80\xAF", fffd(3)},
      {"\xF0\x9F\x98", fffd(1)},          // a start of four bytes cut off by the end
      {"\xF0\x9F\x98x", fffd(1) + "x"},
      {"\xE2\x82x\xE2\x82\xAC", fffd(1) + "x\xE2\x82\xAC"},
      {"\xFE\xFF", fffd(2)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, TheLastCharacterIsFoundFromItsEnd) {
  struct Case {
    std::string bytes;
    size_t floor;
    size_t start;
  };
  const Case cases[] = {
      {"ab", 0, 1},
      {"a\xC3\xA9", 0, 1},
      {"a\xF0\x9F\x98\x80", 0, 1},
      {"a\x80\x80", 0, 2},                // stray continuation bytes are one byte each
      {"\xC3\xA9", 1, 1},                 // the floor cuts the sequence: one stray byte
      {"\xE2\x80\x80\x80", 0, 3},         // more continuation bytes than a sequence takes
      {"x\xED\xA0\x80", 0, 3},            // a surrogate is not a character
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_last_start(c.bytes, c.bytes.size(), c.floor), c.start) << testing::PrintToString(c.bytes);
}

TEST(Utf8, EncodesCodePointsAndReplacesWhatUtf8CannotCarry) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const Case cases[] = {
      {U'A', "A"},          {0xE9, "\xC3\xA9"},    {0x7FF, "\xDF\xBF"},           {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, kFffd},      {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFffd},      {0xDFFF, kFffd},       {0x110000, kFffd},
  };
  for (const auto& c : cases) {
    std::string out;
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, c.bytes) << static_cast<uint32_t>(c.code_point);
  }
}

// The one trim every caller uses: White_Space only, and ill-formed bytes are never white space, so a
// cut sequence next to a space stays whole for the lossy conversion that follows.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\u2003id 1\u00a0\n", "id 1"},
      {"\u200bid", "\u200bid"},  // zero width space is not White_Space
      {"\u3000", ""},
      {"\u205f\u1680x\u2028\u2029\u202f", "x"},
      {" \xE2\x80 ", "\xE2\x80"},
      {"\xFF\u3000", "\xFF"},
      {"\xE2\x80\xE2\x80\x83", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
  EXPECT_EQ(to_lossy_utf8(trim_unicode_whitespace(" \xE2\x80\u3000")), kFffd);
}

}  // namespace
}  // namespace velmora
