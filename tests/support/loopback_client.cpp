// Raw loopback requests for the services' API tests.
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::testing {

// Speaks HTTP as plain bytes over sockets, so tests control exactly what is sent and when.
// open_raw_connection hands its descriptor to the caller, who owns it until read_raw_reply closes
// it; closed_by_server leaves it open. send_raw_request chains connecting, writing and reading,
// and reports a failed connect as closed_without_reply.
int open_raw_connection(uint16_t port, std::string_view first_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  size_t sent = 0;
  // send may take only part of the bytes, so each round goes on from `sent`.
  while (sent < first_bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error; SIGPIPE would end the
    // whole test process.
    ssize_t n = ::send(fd, first_bytes.data() + sent, first_bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  struct pollfd waiting {fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both count as not closed.
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  // End of stream gives 0 and a reset gives -1, both meaning closed; a result of 1 means the
  // server sent data, and that byte is now consumed.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

RawReply read_raw_reply(int fd, std::chrono::milliseconds read_limit) {
  RawReply reply;
  reply.closed_without_reply = true;
  // One deadline covers the whole reply, so a server that sends a byte now and then cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + read_limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd waiting {fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The prefix takes 9 bytes and the code 3, hence 12: "HTTP/1.1 204 No Content" gives 204.
  if (reply.bytes.starts_with("HTTP/1.1 ") && reply.bytes.size() >= 12) {
    reply.closed_without_reply = false;
    reply.status = std::stoi(reply.bytes.substr(9, 3));
    size_t blank = reply.bytes.find("\r\n\r\n");
    if (blank != std::string::npos) reply.body = reply.bytes.substr(blank + 4);
  }
  return reply;
}

RawReply send_raw_request(uint16_t port, const std::vector<std::string>& pieces, bool finish,
                          std::chrono::milliseconds read_limit) {
  int fd = open_raw_connection(port, {});
  if (fd < 0) {
    RawReply refused;
    refused.closed_without_reply = true;
    return refused;
  }
  for (const std::string& piece : pieces) {
    size_t sent = 0;
    while (sent < piece.size()) {
      ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  // Tells the server that no more bytes will come while replies can still be read; without it, a
  // request cut short looks like one still on its way.
  if (finish) ::shutdown(fd, SHUT_WR);
  return read_raw_reply(fd, read_limit);
}

RawReply send_raw_request(uint16_t port, std::string_view request) {
  return send_raw_request(port, std::vector<std::string>{std::string(request)});
}

std::string make_request(std::string_view method, std::string_view path, const std::vector<std::string>& headers,
                         std::string_view body) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) out += header + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

}  // namespace velmora::testing
