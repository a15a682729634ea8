// Feeds arbitrary bytes to the services' request reading: the head is split into lines, the
// content length and the header list are read, and a whole request is read from a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service_common/src/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::service;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = split_head_lines(bytes);
  (void)request_content_length(lines);
  HeaderList headers = parse_request_headers(lines);
  (void)first_header(headers, "x-velmora-pelgrun-token");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size < 65536) (void)::send(pair[0], data, size, MSG_NOSIGNAL);
  ::shutdown(pair[0], SHUT_WR);
  RequestReaderSettings settings;
  settings.read_timeout = std::chrono::milliseconds(10);
  settings.head_limit = 4096;
  settings.body_limit = 4096;
  settings.incomplete_text = "incomplete request";
  settings.too_large_text = "request too large";
  (void)read_http_request(pair[1], settings);
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
