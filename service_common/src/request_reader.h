// Reading one HTTP/1.1 request from a loopback connection, the way both services do it: the head
// up to the first CR LF CR LF, a body sized by the first content-length line, and the header
// list. Also the reply writer with its fixed head.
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
  std::chrono::milliseconds read_timeout{3000};       // between reads of the blocking reader
  std::chrono::milliseconds request_deadline{5000};   // the whole request, in the services' listener
  size_t head_limit = 1048576;  // a buffer longer than this without the blank line ends the request
  size_t body_limit = 1048576;  // a larger announced body ends the request before it is read
  std::string incomplete_text;  // the peer closed early
  std::string too_large_text;   // head or body over its limit
};

// Splits a header line at its first ':' into a trimmed, lower-cased name and a trimmed value;
// none for a line without ':'.
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

// The pairs of every line that has a ':', in order, duplicates kept.
HeaderList parse_request_headers(const std::vector<std::string>& lines);

// The content length of a decoded head: the first line (request line included) whose untrimmed
// text before its first ':' is "content-length" in any ASCII case decides; its trimmed value must
// be an optional '+' and decimal digits within 64 bits, else the length is 0.
uint64_t request_content_length(const std::vector<std::string>& head_lines);

// Lines of a head: split at LF, a CR before the LF removed; an empty head has no lines.
std::vector<std::string> split_head_lines(std::string_view head);

// Builds one request from the bytes of a connection as they come: the head up to CR LF CR LF
// (capped), then the body the head announces (capped before any of it is kept).
class RequestAssembler {
 public:
  explicit RequestAssembler(const RequestReaderSettings& settings) : settings_(&settings) {}
  // Takes the next bytes; true once the whole request is there. Fails with the too-large text.
  Result<bool> add(std::string_view bytes);
  // The finished request; fails with "missing request line" for an empty head.
  Result<HttpRequest> take();
  size_t buffered() const { return buffer_.size(); }

 private:
  const RequestReaderSettings* settings_;
  std::string buffer_;
  size_t head_end_ = std::string::npos;
  size_t needed_ = 0;  // head, blank line and body, once the head is known
};

// Reads one request from a blocking socket. Failures: the read's system error (a time-out
// included), the incomplete and too-large texts, and "missing request line".
Result<HttpRequest> read_http_request(int fd, const RequestReaderSettings& settings);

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
