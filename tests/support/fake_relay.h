// A WebSocket relay on 127.0.0.1 for the relay client's tests (Boost.Beast): it accepts
// connections, records every frame it receives, pings and pongs included, and sends what the
// test tells it to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct RelayFrame {
  enum class Kind { text, binary, ping, pong, close, gone };
  Kind kind;
  std::string payload;
};

class FakeRelayConnection {
 public:
  virtual ~FakeRelayConnection() = default;
  // The next frame from the client; empty when none came within the limit (the default is a safety
  // net for a loaded machine, not an expectation). `gone` means the connection ended.
  virtual std::optional<RelayFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
  // The next text message, passing over every other frame; empty when none came in time.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Each waits until the frame is written, in the order of the calls; false when the connection is
  // gone. A write that has not ended within the server's send limit ends the connection and fails.
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  virtual bool send_ping(const std::string& payload) = 0;
  virtual bool send_close() = 0;
  // Closes the TCP connection without a WebSocket Close.
  virtual void drop() = 0;
};

class FakeRelayServer {
 public:
  // `send_limit`: how long a connection's send may take before it ends the connection; the default is
  // a safety net far above what a loaded machine needs for a write on loopback.
  explicit FakeRelayServer(std::chrono::milliseconds send_limit = std::chrono::seconds(60));
  ~FakeRelayServer();
  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "/relay") const;
  // The next connection whose WebSocket handshake completed; empty when none came in time.
  std::shared_ptr<FakeRelayConnection> next_connection(std::chrono::milliseconds limit = std::chrono::seconds(30));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.1 standing in for the WireGuard port: records each datagram with its
// sender's port and answers the sender with "echo:" followed by the datagram.
class UdpEcho {
 public:
  struct Datagram {
    uint16_t from_port;
    std::string bytes;
  };
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  uint16_t port() const { return port_; }
  // Waits until at least `count` datagrams have come; returns all of them so far.
  std::vector<Datagram> wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends a datagram from the echo's own port to 127.0.0.1:<port>.
  void send_to(uint16_t port, const std::string& bytes);

 private:
  void loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace velmora::testing
