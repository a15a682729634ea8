// A TCP server on 127.0.0.1 that hands each connection to the test, for replies a real HTTP server
// will not send: cut off, stalled, malformed, or with header fields in a chosen order. It also
// keeps the raw bytes of each request, in wire order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

class RawTcpServer;

// One accepted connection, handled on a thread of its own.
class RawConnection {
 public:
  RawConnection(RawTcpServer& server, int fd) : server_(server), fd_(fd) {}
  int fd() const { return fd_; }
  // Reads one HTTP request: the head up to its blank line and a Content-Length body. The bytes are
  // recorded on the server. Empty when the peer closed first.
  std::string read_request();
  // Writes all bytes; false when the peer is gone.
  bool send(std::string_view bytes);
  // Closes the connection now (the peer sees end of stream).
  void close();
  // Waits until the server is being destroyed or the time passes; true when it is stopping.
  bool wait_for_stop(std::chrono::milliseconds limit);

 private:
  RawTcpServer& server_;
  int fd_;
};

class RawTcpServer {
 public:
  using Handler = std::function<void(RawConnection& connection)>;
  explicit RawTcpServer(Handler handler);
  // Stops accepting, shuts every open connection down (waking stalled handlers) and joins.
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Raw bytes of every request read through RawConnection::read_request, in order.
  std::vector<std::string> requests() const;
  size_t connection_count() const;

 private:
  friend class RawConnection;
  void accept_loop();
  void record(std::string request);
  bool wait_for_stop(std::chrono::milliseconds limit);
  void forget(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::vector<std::thread> handlers_;
  std::vector<int> open_fds_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
};

}  // namespace velmora::testing
