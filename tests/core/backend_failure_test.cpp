// Failure replies: the one-message error of a non-2xx reply with its decoded body, and the 400-599
// status check.
#include "core/src/backend/backend_failure.h"

#include <gtest/gtest.h>

#include "tests/support/fake_backend.h"

namespace velmora::core {
namespace {

using namespace std::string_literals;

// Leaving out the content type sends no header at all, which is a different case from an unknown
// charset. The URL is filled in, but none of the texts expected from ensure_success_response
// contain it.
BackendReply reply_of(uint16_t status, std::string body, std::optional<std::string> content_type = std::nullopt) {
  BackendReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.url = "http://127.0.0.1:1/auth/login";
  if (content_type) reply.headers.add("Content-Type", *content_type);
  return reply;
}

TEST(EnsureSuccessResponse, PassesOnly2xxAndPutsStatusAndWholeBodyInOneMessage) {
  EXPECT_TRUE(ensure_success_response(reply_of(204, ""), "ctx").ok());
  EXPECT_TRUE(ensure_success_response(reply_of(299, "x"), "ctx").ok());
  // A redirect is a failure too, since only 200 to 299 pass. The body is added without trimming,
  // so " padded \n" keeps its blanks and an empty body leaves the text ending in a colon and a
  // space. Codes without a known name still show their number.
  const std::tuple<uint16_t, std::string, std::string> cases[] = {
      {302, "", "desktop login returned an error: HTTP 302 Found: "},
      {500, "", "desktop login returned an error: HTTP 500 Internal Server Error: "},
      {401, R"({"error":"Invalid login credentials"})",
       R"(desktop login returned an error: HTTP 401 Unauthorized: {"error":"Invalid login credentials"})"},
      {599, " padded \n", "desktop login returned an error: HTTP 599 <unknown status code>:  padded \n"},
      {199, "early", "desktop login returned an error: HTTP 199 <unknown status code>: early"},
  };
  for (const auto& [status, body, text] : cases) {
    Status checked = ensure_success_response(reply_of(status, body), "desktop login returned an error");
    ASSERT_FALSE(checked.ok()) << status;
    EXPECT_EQ(checked.error().full(), text);
    EXPECT_EQ(checked.error().message(), text);  // one message: short and full text are the same
  }
}

TEST(EnsureSuccessResponse, DecodesTheBodyByCharsetAndByteOrderMark) {
  // A byte order mark beats the header: FF FE makes the body UTF-16 even under charset=utf-8, and
  // the mark itself is dropped. Without a mark, an absent or unknown charset falls back to UTF-8,
  // where a lone E9 becomes U+FFFD. An odd last byte in UTF-16 also becomes U+FFFD. The s suffix
  // keeps the embedded zero bytes; a plain literal would be cut at the first one.
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"bad \xFF byte", "text/plain", "bad \xEF\xBF\xBD byte"},
      {"\x80 \xE9", "text/plain; charset=iso-8859-1", "\xE2\x82\xAC \xC3\xA9"},  // windows-1252 in fact
      {"\x81", "text/plain; charset=\"Windows-1252\"", "\xC2\x81"},
      {"\xE9", "text/plain; charset=klingon", "\xEF\xBF\xBD"},
      {"\xE9", "text/plain; charset=latin1\x01", "\xEF\xBF\xBD"},  // not printable: header ignored
      {"\xFF\xFE" "h\0i\0"s, "application/json; charset=utf-8", "hi"},
      {"\xFE\xFF\0h\0i"s, std::nullopt, "hi"},
      {"\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1", "ok"},
      {"h\0\xD8"s, "text/plain; charset=utf-16", "h\xEF\xBF\xBD"},
      {"\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
      {"\xC1", "text/plain; charset=koi8-r", "\xD0\xB0"},
      {"anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const auto& [body, content_type, text] : cases) {
    Status checked = ensure_success_response(reply_of(400, body, content_type), "c");
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().full(), "c: HTTP 400 Bad Request: " + text) << content_type.value_or("(none)");
  }
}

TEST(EnsureSuccessResponse, ABodyThatBreaksOffStillFailsWithTheStatus) {
  velmora::testing::FakeBackend backend;
  backend.on("POST", "/auth/login", [](const velmora::testing::BackendRequest&) {
    auto response = velmora::testing::BackendResponse::json(503, std::string(4000, 'x'));
    // The server breaks the body off, so the client has a valid status but an incomplete body.
    response.cut_body = true;
    return response;
  });
  auto http = HttpClient::create();
  ASSERT_TRUE(http.ok());
  HttpRequest request;
  request.method = "POST";
  request.url = backend.url() + "/auth/login";
  request.body = "{}";
  auto reply = send_for_reply(*http, request);
  // Losing the body does not fail the send. The reply still arrives with its status, and the fault
  // is kept in body_error for the next step.
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  ASSERT_TRUE(reply->body_error.has_value());
  Status checked = ensure_success_response(*reply, "desktop login returned an error");
  ASSERT_FALSE(checked.ok());
  // The reason is taken from the reply, not spelled out, because its wording comes from the
  // transport. It replaces the body in the message, and none of the partial text is shown.
  EXPECT_EQ(checked.error().full(),
            "desktop login returned an error: HTTP 503 Service Unavailable: failed to read error body: " +
                reply->body_error->message());
}

TEST(ReplyStatusCheck, FailsOnly400To599UnderTheContext) {
  // This check is looser than ensure_success_response: 302 passes here but fails there, and so do
  // 100 and 600, which lie just outside the error range.
  for (uint16_t status : {100, 200, 204, 302, 399, 600}) EXPECT_TRUE(check_reply_status(reply_of(status, ""), "c").ok());
  Status not_found = check_reply_status(reply_of(404, "{}"), "Kossam discovery returned an error");
  ASSERT_FALSE(not_found.ok());
  // Here the short message is the context alone and the status sits in a second link of the chain,
  // whereas ensure_success_response puts everything into one message.
  EXPECT_EQ(not_found.error().message(), "Kossam discovery returned an error");
  EXPECT_EQ(not_found.error().chain().size(), 2u);
  EXPECT_NE(not_found.error().full().find("404 Not Found"), std::string::npos);
  EXPECT_FALSE(check_reply_status(reply_of(599, ""), "c").ok());
}

}  // namespace
}  // namespace velmora::core
