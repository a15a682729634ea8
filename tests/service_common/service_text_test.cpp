// The services' white-space rules are base/utf8's: every White_Space character, as whole UTF-8
// sequences only, so a cut sequence or a lone byte of one is never taken for white space.
#include "service_common/src/service_text.h"

#include <gtest/gtest.h>

namespace velmora::service {
namespace {

TEST(ServiceText, TrimsWhiteSpaceAsWholeSequencesOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\r\n value \x0B\x0C", "value"},
      {"\u00a0\u1680\u2003value\u2028\u202f\u205f\u3000\xC2\x85", "value"},
      {"\u200bvalue", "\u200bvalue"},  // zero width space is not White_Space
      {"\xC2value\xA0", "\xC2value\xA0"},  // lone bytes of U+00A0
      {"value\xE3\x80", "value\xE3\x80"},  // U+3000 cut short
      {"\x80\xE2\x80\x83", "\x80"},
      {"\u3000 \u2029", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(ServiceText, MeasuresTheWhiteSpaceCharacterThatStartsTheText) {
  EXPECT_EQ(white_space_at(" x"), 1u);
  EXPECT_EQ(white_space_at("\u00a0x"), 2u);
  EXPECT_EQ(white_space_at("\u3000"), 3u);
  EXPECT_EQ(white_space_at("\xE3\x80"), 0u);
  EXPECT_EQ(white_space_at("x "), 0u);
  EXPECT_EQ(white_space_at(""), 0u);
}

}  // namespace
}  // namespace velmora::service
