// Reading one HTTP/1.1 request from a loopback connection, the way both services do it: the head
// up to the first CR LF CR LF, a body sized by the first content-length line, and the header
// list, assembled as the listener's reads come. Also the reply writer with its fixed head.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;
  HeaderList headers;  // names trimmed and in ASCII lower case, values trimmed, in line order
  std::string body;
};

struct RequestReaderSettings {
  std::chrono::milliseconds request_deadline{5000};  // the whole request, in the services' listener
  // The head's caps: every route's head is a request line and a few short headers, so a head past
  // them is refused long before its parsing could cost anything.
  size_t head_limit = 1048576;  // a buffer longer than this without the blank line ends the request
  size_t line_limit = 8192;    // bytes of one head line, its line end not counted
  size_t header_limit = 100;   // lines after the request line
  size_t body_limit = 1048576;  // a larger announced body ends the request before it is read
  std::string too_large_text;   // head or body over its limit
};

// Splits a header line at its first ':' into a trimmed, lower-cased name and a trimmed value;
// none for a line without ':'.
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

// A finished head as it came, before any of its body is read: views into the connection's buffer,
// valid until the assembler takes more bytes.
class RequestHead {
 public:
  RequestHead(std::string_view bytes, const std::vector<std::pair<uint32_t, uint32_t>>& lines)
      : bytes_(bytes), lines_(&lines) {}
  bool has_request_line() const { return !lines_->empty(); }
  // The trimmed value of the first header whose trimmed name is `lower_name` in any ASCII case;
  // later ones are never looked at.
  std::optional<std::string_view> header(std::string_view lower_name) const;

 private:
  std::string_view bytes_;
  const std::vector<std::pair<uint32_t, uint32_t>>* lines_;
};

// Builds one request from the bytes of a connection as they come: the head up to CR LF CR LF,
// its lines found once as they arrive and capped, then the body the head announces (capped
// before any of it is kept). The head's lines split at LF, a CR before the LF removed; the first
// line (request line included) whose untrimmed text before its first ':' is "content-length" in
// any ASCII case sizes the body: its trimmed value must be an optional '+' and decimal digits
// within 64 bits, else the length is 0.
class RequestAssembler {
 public:
  explicit RequestAssembler(const RequestReaderSettings& settings) : settings_(&settings) {}
  // Takes the next bytes up to the end of the head, then those of the body; how many it took
  // (fewer than given only when the head ended inside them: the rest is the body's). Bytes past
  // the body are ignored. Fails with the too-large text.
  Result<size_t> feed(std::string_view bytes);
  bool head_complete() const { return head_end_ != std::string::npos; }
  bool complete() const { return head_complete() && buffer_.size() >= needed_; }
  // Only once the head is complete.
  RequestHead head() const { return RequestHead(std::string_view(buffer_).substr(0, head_end_), lines_); }
  // The finished request; fails with "missing request line" for an empty head.
  Result<HttpRequest> take();
  size_t buffered() const { return buffer_.size(); }

 private:
  Result<size_t> feed_head(std::string_view bytes);
  Status end_line(size_t lf);
  Status finish_head();

  const RequestReaderSettings* settings_;
  std::string buffer_;
  std::vector<std::pair<uint32_t, uint32_t>> lines_;  // [start, end) of each head line, its line end left out
  size_t line_start_ = 0;
  size_t head_end_ = std::string::npos;
  size_t needed_ = 0;  // head, blank line and body, once the head is known
};

// The value of the first header with that (lower-case) name; later ones are never looked at.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view lower_name);

// "OK", "Unauthorized", "Not Found", "Internal Server Error", else "Error".
std::string_view http_reason(int code);

// The reply's bytes: the head (status line, JSON content type, content length, "Connection:
// close") and the body.
std::string json_reply_bytes(int code, std::string_view body);

// Sends every byte on a connection (never raising SIGPIPE); an interrupted send is repeated, a
// send that takes no bytes fails.
Status send_all(int fd, std::string_view bytes);

// Sends `json_reply_bytes` whole, as `send_all` does.
Status write_json_reply(int fd, int code, std::string_view body);

}  // namespace velmora::service
