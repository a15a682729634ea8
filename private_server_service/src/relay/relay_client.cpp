// The relay connection: connect and register on the caller's thread, then one connection thread
// that reads the relay's messages, answers its pings, sends the keep-alive pings and writes every
// outgoing message one at a time, and one forwarder thread per remote client that carries the
// WireGuard port's answers back to the relay.
#include "private_server_service/src/relay/relay_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/clock.h"
#include "private_server_service/src/relay/relay_messages.h"

namespace velmora::private_server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(20);
// Datagrams waiting for the WebSocket at most (about 6 MB of WireGuard packets in Base64).
constexpr size_t kMaxQueuedMessages = 2048;

// Every relay thread holds a ticket, so disable can wait until all of them have ended.
std::mutex g_threads_mutex;
std::condition_variable g_threads_changed;
size_t g_live_threads = 0;

class ThreadTicket {
 public:
  ThreadTicket() {
    std::lock_guard lock(g_threads_mutex);
    ++g_live_threads;
  }
  ~ThreadTicket() {
    std::lock_guard lock(g_threads_mutex);
    --g_live_threads;
    g_threads_changed.notify_all();
  }
  ThreadTicket(const ThreadTicket&) = delete;
  ThreadTicket& operator=(const ThreadTicket&) = delete;
};

// Starts a detached thread; what the body holds is let go before its ticket ends.
template <class Body>
bool start_relay_thread(Body body) {
  auto ticket = std::make_unique<ThreadTicket>();
  try {
    std::thread([ticket = std::move(ticket), body = std::move(body)]() mutable {
      body();
      { auto finished = std::move(body); }
      ticket.reset();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// One remote client's UDP socket on loopback, shared by the table and the client's forwarder.
struct ClientSocket {
  int fd = -1;
  std::atomic<int64_t> last_activity_ms{0};
  ~ClientSocket() {
    if (fd >= 0) ::close(fd);
  }
  void touch() { last_activity_ms = unix_millis_now(); }
};

std::shared_ptr<ClientSocket> open_client_socket(std::chrono::milliseconds read_timeout) {
  auto client = std::make_shared<ClientSocket>();
  client->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (client->fd < 0) return nullptr;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(client->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  timeval tv{};
  tv.tv_sec = read_timeout.count() / 1000;
  tv.tv_usec = (read_timeout.count() % 1000) * 1000;
  (void)::setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  client->touch();
  return client;
}

class RelayConnection {
 public:
  RelayConnection(const RelayOptions& options, uint16_t wireguard_port) : options_(options), keepalive_(io_) {
    wireguard_target_.sin_family = AF_INET;
    wireguard_target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    wireguard_target_.sin_port = htons(wireguard_port);
  }
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Resolves, connects and performs the TLS and WebSocket handshakes within the connect time-out.
  Status open(const RelayUrl& url) {
    const auto deadline = SteadyClock::now() + options_.connect_timeout;
    auto expired = [deadline] { return SteadyClock::now() >= deadline; };
    beast::error_code ec;
    bool done = false;

    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(url.host, url.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (!run_until(done, expired)) {
      resolver.cancel();
      run_until(done, [] { return false; });
      return Error("connection timed out");
    }
    if (ec) return Error(ec.message());

    if (url.tls) {
      tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_context_->set_default_verify_paths();
      tls_context_->set_verify_mode(ssl::verify_peer);
      socket_ = std::make_unique<TlsSocket>(io_, *tls_context_);
    } else {
      socket_ = std::make_unique<PlainSocket>(io_);
    }

    auto step = [&](auto start) -> Status {
      done = false;
      ec = {};
      with_socket(start);
      if (!run_until(done, expired)) {
        close_socket();
        run_until(done, [] { return false; });
        return Error("connection timed out");
      }
      if (ec) return Error(ec.message());
      return ok_status();
    };
    auto finish = [&](beast::error_code e, auto&&...) {
      ec = e;
      done = true;
    };
    // A relay cannot make the service hold more than one bounded message at a time.
    with_socket([](auto& ws) { ws.read_message_max(kMaxRelayMessageBytes); });
    VEL_CHECK(step([&](auto& ws) { beast::get_lowest_layer(ws).async_connect(endpoints, finish); }));
    // Datagrams are small messages that must not wait for the previous one's acknowledgement.
    with_socket([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    });
    VEL_CHECK(step([&](auto& ws) {
      if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsSocket>) {
        beast::error_code address_check;
        net::ip::make_address(url.host, address_check);
        if (address_check) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str());
        ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
        ws.next_layer().async_handshake(ssl::stream_base::client, finish);
      } else {
        finish(beast::error_code{});
      }
    }));
    return step([&](auto& ws) { ws.async_handshake(url.host_header, url.target, finish); });
  }

  // Writes one text message from the caller's thread, before the connection thread runs.
  Status send_first(const std::string& message) {
    const auto deadline = SteadyClock::now() + options_.connect_timeout;
    beast::error_code ec;
    bool done = false;
    with_socket([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(message), [&](beast::error_code e, size_t) {
        ec = e;
        done = true;
      });
    });
    if (!run_until(done, [deadline] { return SteadyClock::now() >= deadline; })) {
      close_socket();
      run_until(done, [] { return false; });
      return Error("timed out");
    }
    if (ec) return Error(ec.message());
    return ok_status();
  }

  // Waits for the "registered" answer; the relay's pings are answered by the WebSocket stream.
  Result<uint16_t> await_registration() {
    const auto deadline = velmora::clock().now() + options_.registration_timeout;
    auto expired = [deadline] { return velmora::clock().now() >= deadline; };
    for (;;) {
      beast::error_code ec;
      bool done = false;
      bool text = false;
      read_buffer_.clear();
      with_socket([&](auto& ws) {
        ws.async_read(read_buffer_, [&](beast::error_code e, size_t) {
          ec = e;
          done = true;
        });
      });
      if (!run_until(done, expired)) {
        close_socket();
        run_until(done, [] { return false; });
        return Error("timed out waiting for relay port assignment");
      }
      if (ec) return Error("relay WebSocket error: " + ec.message());
      with_socket([&](auto& ws) { text = ws.got_text(); });
      if (!text) continue;
      std::optional<uint16_t> port;
      if (read_registration_reply(beast::buffers_to_string(read_buffer_.data()), port) ==
          RegistrationReply::registered) {
        if (!port) return Error("relay did not return a port");
        return *port;
      }
    }
  }

  // Hands the connection to its own thread.
  bool start(std::shared_ptr<RelayConnection> self) {
    return start_relay_thread([self = std::move(self)] { self->run_connection(); });
  }

  // Ends the connection and wakes every forwarder; threads end on their own right after.
  void stop() {
    stopping_ = true;
    {
      std::lock_guard lock(state_mutex_);
      if (!closed_) {
        net::post(io_, [this] {
          reading_ended_ = true;
          keepalive_.cancel();
          close_socket();
        });
      }
    }
    std::lock_guard lock(table_mutex_);
    for (auto& [addr, client] : clients_) ::shutdown(client->fd, SHUT_RDWR);
  }

  // Hands one text message to the connection thread without waiting for it to be written, so a
  // forwarder never waits a round trip per datagram. Past the queue's bound the message is dropped,
  // as a congested path drops datagrams.
  bool queue_text(std::string message) {
    std::lock_guard lock(state_mutex_);
    if (closed_ || queued_.load() >= kMaxQueuedMessages) return false;
    ++queued_;
    net::post(io_, [this, message = std::move(message)]() mutable {
      enqueue(Outgoing{false, std::move(message), [this](beast::error_code) { --queued_; }});
    });
    return true;
  }

  void relay_forward_loop(const std::string& client_addr, const std::shared_ptr<ClientSocket>& client) {
    std::vector<uint8_t> buffer(65535);
    const int64_t idle_limit = options_.client_idle_expiry.count();
    while (!stopping_) {
      if (unix_millis_now() - client->last_activity_ms.load() >= idle_limit) break;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t received =
          ::recvfrom(client->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (stopping_) break;
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      if (from_length < sizeof from || from.sin_family != AF_INET ||
          from.sin_addr.s_addr != wireguard_target_.sin_addr.s_addr || from.sin_port != wireguard_target_.sin_port) {
        continue;
      }
      client->touch();
      std::string_view datagram(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(received));
      (void)queue_text(relay_packet_message(client_addr, datagram));
    }
    std::lock_guard lock(table_mutex_);
    auto entry = clients_.find(client_addr);
    if (entry != clients_.end() && entry->second == client) clients_.erase(entry);
  }

 private:
  struct Outgoing {
    bool ping = false;
    std::string text;
    std::function<void(beast::error_code)> done;
  };

  template <class F>
  void with_socket(F&& f) {
    std::visit(
        [&](auto& socket) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(socket)>, std::monostate>) f(*socket);
        },
        socket_);
  }

  void close_socket() {
    with_socket([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  // Runs handlers on the calling thread until `done` or until `expired()` says time is up.
  template <class Expired>
  bool run_until(const bool& done, Expired expired) {
    while (!done) {
      if (expired()) return false;
      io_.restart();
      io_.run_one_for(kPollSlice);
    }
    return true;
  }

  void run_connection() {
    arm_keepalive();
    read_next();
    io_.restart();
    io_.run();
    {
      std::lock_guard lock(state_mutex_);
      closed_ = true;
    }
    close_socket();
    // Sends posted before the connection counted as closed still complete (with an error).
    io_.restart();
    io_.run();
  }

  void read_next() {
    read_buffer_.clear();
    with_socket([this](auto& ws) {
      ws.async_read(read_buffer_, [this](beast::error_code ec, size_t) { on_read(ec); });
    });
  }

  void on_read(beast::error_code ec) {
    if (ec || reading_ended_) {
      reading_ended_ = true;
      keepalive_.cancel();
      return;
    }
    bool text = false;
    with_socket([&](auto& ws) { text = ws.got_text(); });
    if (text) {
      if (auto packet = read_relay_packet(beast::buffers_to_string(read_buffer_.data()))) deliver(std::move(*packet));
    }
    read_next();
  }

  void arm_keepalive() {
    keepalive_.expires_after(options_.keepalive_interval);
    keepalive_.async_wait([this](beast::error_code ec) {
      if (ec || reading_ended_) return;
      enqueue(Outgoing{true, {}, [this](beast::error_code sent) {
                         if (!sent && !reading_ended_) arm_keepalive();
                       }});
    });
  }

  void enqueue(Outgoing message) {
    outgoing_.push_back(std::move(message));
    if (!writing_) pump();
  }

  void pump() {
    if (outgoing_.empty()) return;
    writing_ = true;
    auto on_written = [this](beast::error_code ec) {
      Outgoing finished = std::move(outgoing_.front());
      outgoing_.pop_front();
      writing_ = false;
      if (finished.done) finished.done(ec);
      pump();
    };
    Outgoing& next = outgoing_.front();
    with_socket([&](auto& ws) {
      if (next.ping) {
        ws.async_ping({}, [on_written](beast::error_code ec) { on_written(ec); });
      } else {
        ws.text(true);
        ws.async_write(net::buffer(next.text), [on_written](beast::error_code ec, size_t) { on_written(ec); });
      }
    });
  }

  // A packet from the relay: find or open the client's socket, then hand the datagram to WireGuard.
  void deliver(RelayPacket packet) {
    std::shared_ptr<ClientSocket> client;
    {
      std::lock_guard lock(table_mutex_);
      auto entry = clients_.find(packet.client_addr);
      if (entry != clients_.end()) {
        client = entry->second;
      } else {
        if (stopping_ || clients_.size() >= options_.max_clients) return;
        client = open_client_socket(options_.client_read_timeout);
        if (!client) return;
        if (!spawn_relay_forwarder(packet.client_addr, client)) return;
        clients_.emplace(packet.client_addr, client);
      }
    }
    client->touch();
    (void)::sendto(client->fd, packet.datagram.data(), packet.datagram.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&wireguard_target_), sizeof wireguard_target_);
  }

  bool spawn_relay_forwarder(std::string client_addr, std::shared_ptr<ClientSocket> client);

  RelayOptions options_;
  sockaddr_in wireguard_target_{};
  net::io_context io_;
  std::unique_ptr<ssl::context> tls_context_;
  std::variant<std::monostate, std::unique_ptr<PlainSocket>, std::unique_ptr<TlsSocket>> socket_;
  beast::flat_buffer read_buffer_;
  net::steady_timer keepalive_;
  std::atomic<bool> stopping_{false};

  std::mutex state_mutex_;
  bool closed_ = false;  // set once the connection thread takes no more sends
  std::atomic<size_t> queued_{0};  // messages handed over and not yet written

  // Used on the connection thread only.
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool reading_ended_ = false;

  std::mutex table_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ClientSocket>> clients_;

 public:
  std::weak_ptr<RelayConnection> self_;
};

bool RelayConnection::spawn_relay_forwarder(std::string client_addr, std::shared_ptr<ClientSocket> client) {
  auto self = self_.lock();
  if (!self) return false;
  return start_relay_thread([self = std::move(self), client_addr = std::move(client_addr), client = std::move(client)] {
    self->relay_forward_loop(client_addr, client);
  });
}

std::mutex g_connections_mutex;
std::vector<std::weak_ptr<RelayConnection>> g_connections;

}  // namespace

Result<std::string> connect_relay(const std::string& address, const std::string& public_key,
                                  const std::optional<std::string>& token, uint16_t wireguard_port) {
  return connect_relay(address, public_key, token, wireguard_port, RelayOptions{});
}

Result<std::string> connect_relay(const std::string& address, const std::string& public_key,
                                  const std::optional<std::string>& token, uint16_t wireguard_port,
                                  const RelayOptions& options) {
  const std::string connect_context = "connect to relay " + address;
  auto url = parse_relay_url(address);
  if (!url.ok()) return std::move(url).error().context(connect_context);

  auto connection = std::make_shared<RelayConnection>(options, wireguard_port);
  connection->self_ = connection;
  if (auto opened = connection->open(*url); !opened.ok()) return std::move(opened).error().context(connect_context);
  if (auto sent = connection->send_first(relay_register_message(public_key, token)); !sent.ok()) {
    return std::move(sent).error().context("send relay register");
  }
  auto relay_port = connection->await_registration();
  if (!relay_port.ok()) return std::move(relay_port).error();

  {
    std::lock_guard lock(g_connections_mutex);
    std::erase_if(g_connections, [](const auto& c) { return c.expired(); });
    g_connections.push_back(connection);
  }
  if (!connection->start(connection)) return Error("start relay threads");
  return relay_host_for_endpoint(address) + ":" + std::to_string(*relay_port);
}

void stop_relay_connections() {
  std::vector<std::shared_ptr<RelayConnection>> live;
  {
    std::lock_guard lock(g_connections_mutex);
    for (auto& weak : g_connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    g_connections.clear();
  }
  for (auto& connection : live) connection->stop();
  live.clear();
  std::unique_lock lock(g_threads_mutex);
  // Every thread wakes within one socket read time-out; the bound only guards against a stuck one.
  g_threads_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_live_threads == 0; });
}

size_t live_relay_threads() {
  std::lock_guard lock(g_threads_mutex);
  return g_live_threads;
}

}  // namespace velmora::private_server
