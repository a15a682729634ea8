// Charset decoding of text bodies: the media type's charset, byte-order marks, the labels of the
// Encoding Standard and what cannot be decoded.
#include "base/text_encoding.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TextEncoding, CharsetOfAMediaType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> charset;
  };
  // The first charset parameter wins and its value keeps its letter case, while the parameter's
  // name is matched in either case. Quotes and backslash escapes are removed from a quoted value.
  // A malformed type, an open quote or an empty value gives nullopt.
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-2", "ISO-8859-2"},
      {"text/html;charset=\"utf-8\"", "utf-8"},
      {"text/html; CHARSET=\"a\\\"b\"", "a\"b"},
      {" text/plain ; foo=bar ; charset=koi8-r ", "koi8-r"},
      {"text/plain; charset=a; charset=b", "a"},
      {"text/plain", std::nullopt},
      {"text/plain;", std::nullopt},
      {"text", std::nullopt},
      {"/plain; charset=x", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=\"open", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/pl\xC3\xA1in; charset=x", std::nullopt},
      {"text/plain x; charset=y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_charset(c.content_type), c.charset) << c.content_type;
}

TEST(TextEncoding, BodiesDecodeByByteOrderMarkThenLabelThenUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> label;
    std::string text;
  };
  // Bytes that contain zeros carry an explicit length, since a plain literal would end at the
  // first zero; some literals are split so that a hex escape does not take in the next letter. The
  // pair D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. x-user-defined maps 0x80 to
  // U+F780 and 0xFF to U+F7FF. Under iso-2022-kr the whole of "anything" becomes one U+FFFD.
  const Case cases[] = {
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xE9", std::nullopt, "caf\xEF\xBF\xBD"},
      {"caf\xE9", "unknown-label", "caf\xEF\xBF\xBD"},
      {"caf\xE9 \x80", "latin1", "caf\xC3\xA9 \xE2\x82\xAC"},        // latin1 names windows-1252
      {"\x81\x9D", " Windows-1252 ", "\xC2\x81\xC2\x9D"},           // unassigned bytes are C1 controls
      {"\xB1", "iso-8859-2", "\xC4\x85"},
      {"\xC1", "koi8-r", "\xD0\xB0"},
      {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
      {"a\xFF" "b", "shift_jis", "a\xEF\xBF\xBD" "b"},
      {std::string("a\x00\xE9\x00", 4), "utf-16le", "a\xC3\xA9"},
      {std::string("\x00" "a\xD8\x3D\xDE\x00", 6), "utf-16be", "a\xF0\x9F\x98\x80"},
      {std::string("\x00\xD8" "a\x00", 4), "utf-16", "\xEF\xBF\xBD" "a"},  // a lone surrogate
      {std::string("a\x00" "b", 3), "utf-16le", "a\xEF\xBF\xBD"},                          // an odd byte left over
      {"\xEF\xBB\xBFok\xE9", "iso-8859-2", "ok\xEF\xBF\xBD"},              // the mark wins over the label
      {std::string("\xFF\xFE" "o\x00k\x00", 6), "utf-8", "ok"},
      {std::string("\xFE\xFF\x00o\x00k", 6), std::nullopt, "ok"},
      {"anything", "iso-2022-kr", "\xEF\xBF\xBD"},
      {"", "replacement", ""},
      {"a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> label;
    // The view points into the string held by cases, which outlives the call. A row without a
    // label leaves the optional empty.
    if (c.label) label = *c.label;
    EXPECT_EQ(decode_text(c.bytes, label), c.text) << testing::PrintToString(c.bytes) << " " << c.label.value_or("-");
  }
}

}  // namespace
}  // namespace velmora
