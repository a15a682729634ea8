// The relay connection: connect and register on the caller's thread, then one connection thread
// whose event loop does everything else: it reads the relay's messages and hands each datagram to
// its remote client's UDP socket, reads the WireGuard port's answers on those sockets and writes
// them back to the relay one at a time, answers the relay's pings, sends the keep-alive pings and
// lets idle clients go.
#include "private_server_service/src/relay/relay_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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
#include <boost/asio/ip/udp.hpp>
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
using udp = net::ip::udp;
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

// Remote clients' sockets alive at this moment, in every connection.
std::atomic<size_t> g_live_clients{0};

// One remote client: a UDP socket of its own on loopback, so the WireGuard port sees each remote
// device as a separate sender. Used on its connection's thread only.
struct RelayClient {
  RelayClient(net::io_context& io, std::string addr) : socket(io), addr(std::move(addr)) { ++g_live_clients; }
  ~RelayClient() { --g_live_clients; }
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  void touch() { last_activity_ms = unix_millis_now(); }

  udp::socket socket;
  std::string addr;
  int64_t last_activity_ms = 0;
  udp::endpoint from;
  std::array<char, 65535> datagram;
};

class RelayConnection {
 public:
  RelayConnection(const RelayOptions& options, uint16_t wireguard_port)
      : options_(options), wireguard_(net::ip::address_v4::loopback(), wireguard_port), keepalive_(io_),
        idle_check_(io_) {}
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

  // Ends the connection; its thread lets every client go and ends right after.
  void stop() {
    std::lock_guard lock(state_mutex_);
    if (!closed_) net::post(io_, [this] { end_connection(); });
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
    arm_idle_check();
    read_next();
    io_.restart();
    io_.run();
    {
      std::lock_guard lock(state_mutex_);
      closed_ = true;
    }
    end_connection();
    // Whatever was still under way completes (with an error) and lets its client go.
    io_.restart();
    io_.run();
  }

  // On the connection thread: no more reading, writing or forwarding; every client goes.
  void end_connection() {
    reading_ended_ = true;
    keepalive_.cancel();
    idle_check_.cancel();
    close_socket();
    for (auto& [addr, client] : clients_) {
      beast::error_code ignored;
      client->socket.close(ignored);
    }
    clients_.clear();
  }

  void read_next() {
    read_buffer_.clear();
    with_socket([this](auto& ws) {
      ws.async_read(read_buffer_, [this](beast::error_code ec, size_t) { on_read(ec); });
    });
  }

  void on_read(beast::error_code ec) {
    if (ec || reading_ended_) {
      end_connection();
      return;
    }
    bool text = false;
    with_socket([&](auto& ws) { text = ws.got_text(); });
    if (text) {
      const auto message = read_buffer_.data();
      if (auto packet = read_relay_packet({static_cast<const char*>(message.data()), message.size()})) {
        deliver(std::move(*packet));
      }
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
    std::shared_ptr<RelayClient> client;
    auto entry = clients_.find(packet.client_addr);
    if (entry != clients_.end()) {
      client = entry->second;
    } else {
      if (reading_ended_ || clients_.size() >= options_.max_clients) return;
      client = open_client(packet.client_addr);
      if (!client) return;
      clients_.emplace(client->addr, client);
      receive_answer(client);
    }
    client->touch();
    // Never waits: a datagram the socket cannot take now is dropped, as a congested path would.
    beast::error_code ignored;
    client->socket.send(net::buffer(packet.datagram), 0, ignored);
  }

  std::shared_ptr<RelayClient> open_client(const std::string& addr) {
    auto client = std::make_shared<RelayClient>(io_, addr);
    beast::error_code ec;
    client->socket.open(udp::v4(), ec);
    if (!ec) client->socket.bind(udp::endpoint(net::ip::address_v4::loopback(), 0), ec);
    // Connected to the WireGuard port: each send skips the route look-up, and the system drops
    // what anyone else sends to the socket.
    if (!ec) client->socket.connect(wireguard_, ec);
    if (!ec) client->socket.non_blocking(true, ec);
    if (ec) return nullptr;
    client->touch();
    return client;
  }

  // The WireGuard port's answers to this client go to the relay without waiting for the writes;
  // past the queue's bound an answer is dropped. Datagrams from anyone else are not relayed.
  void receive_answer(const std::shared_ptr<RelayClient>& client) {
    client->socket.async_receive_from(
        net::buffer(client->datagram), client->from, [this, client](beast::error_code ec, size_t received) {
          if (ec == net::error::operation_aborted || reading_ended_) return;
          // A refusal only says the port was closed a moment ago; any other failure ends this client.
          if (ec && ec != net::error::connection_refused) return forget(client);
          const bool answer = !ec && client->from == wireguard_;
          if (answer) client->touch();
          std::string message;
          const bool queued = answer && outgoing_.size() < kMaxQueuedMessages;
          if (queued) message = relay_packet_message(client->addr, std::string_view(client->datagram.data(), received));
          // The next read is tried before this answer is written (the datagram buffer is free again),
          // so answers already waiting are taken in the same turn of the loop.
          receive_answer(client);
          if (queued) enqueue(Outgoing{false, std::move(message), {}});
        });
  }

  void forget(const std::shared_ptr<RelayClient>& client) {
    beast::error_code ignored;
    client->socket.close(ignored);
    auto entry = clients_.find(client->addr);
    if (entry != clients_.end() && entry->second == client) clients_.erase(entry);
  }

  // A client with no datagram either way for the idle expiry (on the clock interface) loses its
  // socket; a later packet under its name opens a new one.
  void arm_idle_check() {
    idle_check_.expires_after(options_.idle_check_interval);
    idle_check_.async_wait([this](beast::error_code ec) {
      if (ec || reading_ended_) return;
      const int64_t now = unix_millis_now();
      for (auto entry = clients_.begin(); entry != clients_.end();) {
        if (now - entry->second->last_activity_ms < options_.client_idle_expiry.count()) {
          ++entry;
          continue;
        }
        beast::error_code ignored;
        entry->second->socket.close(ignored);
        entry = clients_.erase(entry);
      }
      arm_idle_check();
    });
  }

  RelayOptions options_;
  udp::endpoint wireguard_;
  net::io_context io_;
  std::unique_ptr<ssl::context> tls_context_;
  std::variant<std::monostate, std::unique_ptr<PlainSocket>, std::unique_ptr<TlsSocket>> socket_;
  beast::flat_buffer read_buffer_;
  net::steady_timer keepalive_;
  net::steady_timer idle_check_;

  std::mutex state_mutex_;
  bool closed_ = false;  // set once the connection thread has left its loop

  // Used on the connection thread only.
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool reading_ended_ = false;
  std::unordered_map<std::string, std::shared_ptr<RelayClient>> clients_;
};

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
  // Every connection thread ends as soon as its loop has run the stop; the bound only guards
  // against a stuck one.
  g_threads_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_live_threads == 0; });
}

size_t live_relay_threads() {
  std::lock_guard lock(g_threads_mutex);
  return g_live_threads;
}

size_t live_relay_clients() { return g_live_clients; }

}  // namespace velmora::private_server
