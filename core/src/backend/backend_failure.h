// Backend replies that report a failure: the 2xx check that puts the status and the whole body into
// one error text (login and refresh), the 400-599 check that wraps the HTTP client's status error
// (device registration, handoff), and a send that keeps the status when the body breaks off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"

namespace velmora::core {

// A reply whose head arrived; the body is whatever arrived before `body_error`, if any.
struct BackendReply {
  uint16_t status = 0;
  HttpHeaders headers;
  std::string url;
  std::string body;
  std::optional<Error> body_error;  // the body could not be read to its end
  bool timed_out = false;           // the request's time-out ended the exchange
};

// Sends the request and reads the whole reply. Fails only when no reply head arrived (the HTTP
// client's error); a body that breaks off is kept in `body_error`.
Result<BackendReply> send_for_reply(const HttpClient& http, const HttpRequest& request,
                                   const HttpStreamLimits& limits = {});

// The body as text: the charset of Content-Type (WHATWG labels; UTF-8 when missing or unknown), a
// byte-order mark overriding it, malformed sequences as U+FFFD.
std::string decode_reply_text(const HttpHeaders& headers, std::string_view body);

// Statuses 200 to 299 pass; any other fails with the single message
// "<context>: HTTP <code> <reason phrase>: <body text>", or "... : failed to read error body: <short
// text of the read error>" when the body broke off.
Status ensure_success_response(const BackendReply& reply, std::string_view context);

// Statuses 400 to 599 fail with the HTTP client's status error under `context`; others pass.
Status check_reply_status(const BackendReply& reply, std::string_view context);

// The body as read, or the read error when it broke off.
Result<std::string_view> reply_body(const BackendReply& reply);

}  // namespace velmora::core
