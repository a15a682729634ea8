// Failure replies of the backend: status checks and the decoding of an error body to text.
#include "core/src/backend/backend_failure.h"

#include <string_view>

#include "base/http_status.h"
#include "base/text_encoding.h"

namespace velmora::core {

// send_for_reply collects a streamed exchange into a BackendReply, and the other functions work on
// what it gathered. ensure_success_response and check_reply_status turn its status into an error,
// while reply_body hands out the body or the error that cut it short. Checking the status before
// the body lets a refusal be reported even when the body is incomplete.
std::string decode_reply_text(const HttpHeaders& headers, std::string_view body) {
  std::optional<std::string> charset;
  if (auto content_type = headers.find("content-type")) charset = media_type_charset(*content_type);
  return decode_text(body, charset);
}

Result<BackendReply> send_for_reply(const HttpClient& http, const HttpRequest& request,
                                   const HttpStreamLimits& limits) {
  BackendReply reply;
  bool head_seen = false;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponseHead& head) {
    head_seen = true;
    reply.status = head.status;
    reply.headers = head.headers;
    reply.url = head.url;
    return ok_status();
  };
  sink.on_data = [&](std::string_view data) {
    reply.body.append(data);
    return ok_status();
  };
  sink.on_time_out = [&] { reply.timed_out = true; };
  auto streamed = http.stream(request, sink, limits);
  if (streamed.ok()) return reply;
  // Without a head there is no status to report, so the error itself is the result; with one, the
  // call succeeds and keeps the bytes received so far.
  if (!head_seen) return std::move(streamed).error();
  reply.body_error = std::move(streamed).error();
  return reply;
}

Status ensure_success_response(const BackendReply& reply, std::string_view context) {
  if (reply.status >= 200 && reply.status <= 299) return {};
  // A broken-off body is replaced by its read error, so the partial text does not appear in the
  // message.
  std::string text = reply.body_error ? "failed to read error body: " + reply.body_error->message()
                                      : decode_reply_text(reply.headers, reply.body);
  return Error(std::string(context) + ": HTTP " + status_line_text(reply.status) + ": " + text);
}

Status check_reply_status(const BackendReply& reply, std::string_view context) {
  Status status = error_for_status(reply.status, reply.url);
  if (!status.ok()) return std::move(status).error().context(std::string(context));
  return {};
}

Result<std::string_view> reply_body(const BackendReply& reply) {
  if (reply.body_error) return *reply.body_error;
  // The view points into `reply`, so the reply must outlive it.
  return std::string_view(reply.body);
}

}  // namespace velmora::core
