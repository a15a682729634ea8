// The raw loopback TCP server: an accept thread, one thread per connection, and a shutdown that
// wakes handlers stalled on purpose.
#include "tests/support/raw_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "tests/support/loopback_proxy_guard.h"

namespace velmora::testing {
namespace {

// Serves raw TCP on a loopback port so that a handler decides what each reply holds. The
// constructor starts an accept loop, which registers each socket and runs the handler on a thread
// of its own; the connection's reads and close report back to the server. One mutex guards the
// stop flag, the open sockets, the handler threads and the recorded requests. Teardown depends on
// its order: raise the flag, wake the blocked calls, join the acceptor, then join the handlers.
size_t content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // Skips the 17 characters of the match: CR, LF and the 15 of "content-length:". Requiring the
  // line break keeps a field such as X-Content-Length from matching.
  at += 17;
  while (at < lower.size() && lower[at] == ' ') ++at;
  size_t value = 0;
  while (at < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at]))) value = value * 10 + (lower[at++] - '0');
  return value;
}

}  // namespace

std::string RawConnection::read_request() {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t wanted = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      // With the blank line found at 40 and a Content-Length of 5, wanted is 40 + 4 + 5 = 49
      // bytes; without the field it is 44 and the head alone ends the read.
      if (head_end != std::string::npos) wanted = head_end + 4 + content_length(std::string_view(data).substr(0, head_end));
    }
    if (head_end != std::string::npos && data.size() >= wanted) break;
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A request cut off part-way is dropped here and not recorded.
    if (got <= 0) return {};
    data.append(buffer, static_cast<size_t>(got));
  }
  server_.record(data);
  return data;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the test program.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void RawConnection::close() {
  if (fd_ < 0) return;
  // Forgotten before it is closed: a closed number can be reused, and the destructor would then
  // shut down an unrelated descriptor.
  server_.forget(fd_);
  ::close(fd_);
  fd_ = -1;
}

bool RawConnection::wait_for_stop(std::chrono::milliseconds limit) { return server_.wait_for_stop(limit); }

RawTcpServer::RawTcpServer(Handler handler) : handler_(std::move(handler)) {
  keep_loopback_off_proxies();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("raw tcp server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawTcpServer::~RawTcpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_signal_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  // After this join no handler thread can be added, so the swap below takes them all.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.swap(handlers_);
  }
  // Joined without the mutex, because a finishing handler takes it in forget().
  for (auto& thread : handlers) thread.join();
}

std::string RawTcpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawTcpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t RawTcpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void RawTcpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor's sweep would not be shut down, and its stalled
    // handler would hold up the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      RawConnection connection(*this, fd);
      handler_(connection);
      connection.close();
    });
  }
}

void RawTcpServer::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

bool RawTcpServer::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stop_signal_.wait_for(lock, limit, [this] { return stopping_; });
}

void RawTcpServer::forget(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace velmora::testing
