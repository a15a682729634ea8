// A raw TCP client for the services' loopback APIs: sends hand-made request bytes (whole, in
// pieces, or never finished) and reads whatever comes back until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct RawReply {
  bool closed_without_reply = false;
  std::string bytes;  // the whole reply
  int status = 0;     // from the status line, 0 when there is none
  std::string body;   // after the blank line
};

// Connects to 127.0.0.1:port, writes each piece in turn, shuts the write side when `finish` is
// set, and reads to end of stream (or `read_limit` passes, which gives closed_without_reply too).
RawReply send_raw_request(uint16_t port, const std::vector<std::string>& pieces, bool finish = true,
                          std::chrono::milliseconds read_limit = std::chrono::seconds(10));
RawReply send_raw_request(uint16_t port, std::string_view request);

// A connection to 127.0.0.1:port that has sent `first_bytes` and stays open (-1 when it cannot
// connect); for connections held open while others are served.
int open_raw_connection(uint16_t port, std::string_view first_bytes);

// True once the server closed the connection without sending anything more (waits up to `limit`).
bool closed_by_server(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads the reply of a connection opened above until the server closes or the limit passes, and
// closes it.
RawReply read_raw_reply(int fd, std::chrono::milliseconds read_limit = std::chrono::seconds(10));

// A request with the given method, path, headers (whole lines without CR LF) and body.
std::string make_request(std::string_view method, std::string_view path, const std::vector<std::string>& headers,
                         std::string_view body = {});

}  // namespace velmora::testing
