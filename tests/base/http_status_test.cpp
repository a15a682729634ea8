// Reason phrases and the "<code> <phrase>" text of failure messages.
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Runs two tables through the same pair of functions. A code with a phrase must give it alone from
// reason_phrase and after the number from status_line_text, so 404 yields "404 Not Found".
TEST(HttpStatus, ReasonPhrasesAndStatusTexts) {
  const std::pair<uint16_t, std::string_view> phrases[] = {
      {100, "Continue"},          {200, "OK"},
      {204, "No Content"},        {302, "Found"},
      {304, "Not Modified"},      {308, "Permanent Redirect"},
      {400, "Bad Request"},       {401, "Unauthorized"},
      {404, "Not Found"},         {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {425, "Too Early"},
      {429, "Too Many Requests"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
  };
  for (auto [code, phrase] : phrases) {
    EXPECT_EQ(reason_phrase(code), phrase) << code;
    EXPECT_EQ(status_line_text(code), std::to_string(code) + " " + std::string(phrase));
  }
  // Gaps between real codes, such as 306 and 419, count as unknown just like 0 and 999, so a
  // lookup by hundreds range would fail here.
  for (uint16_t unknown : {0, 199, 306, 419, 509, 599, 999}) {
    EXPECT_TRUE(reason_phrase(unknown).empty()) << unknown;
    EXPECT_EQ(status_line_text(unknown), std::to_string(unknown) + " <unknown status code>");
  }
}

}  // namespace
}  // namespace velmora
