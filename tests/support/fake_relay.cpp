// The fake relay on Boost.Beast: one I/O thread runs the acceptor and every session; the test's
// calls are posted to it and wait for their completion.
#include "tests/support/fake_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One client connection, shared between two sides. Stream operations and the write queue run on
// the I/O thread, while received frames cross to the test through frames_ under mutex_. Pending
// handlers hold a shared pointer to the session, so it lives until they have finished.
class Session : public FakeRelayConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::io_context& io, std::chrono::milliseconds send_limit)
      : ws_(std::move(socket)), io_(io), send_limit_(send_limit) {
    // Small frames leave at once instead of waiting to be joined with later ones.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
  }

  void start(std::function<void(std::shared_ptr<Session>)> on_open) {
    auto self = shared_from_this();
    // Control frames never come out of async_read, so they are recorded here, while a read is
    // under way. The callback is stored inside the stream, so it captures plain this; a shared
    // pointer would make the session own itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      RelayFrame::Kind k = kind == websocket::frame_type::ping   ? RelayFrame::Kind::ping
                           : kind == websocket::frame_type::pong ? RelayFrame::Kind::pong
                                                                 : RelayFrame::Kind::close;
      push({k, std::string(payload)});
    });
    ws_.async_accept([self, on_open](beast::error_code ec) {
      // A connection whose handshake failed is never handed to the test.
      if (ec) return;
      on_open(self);
      self->read_next();
    });
  }

  // Frames come out in the order received, each one once. After `gone` nothing more is pushed, so
  // a further call waits out its limit and returns empty.
  std::optional<RelayFrame> next_frame(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !frames_.empty(); })) return std::nullopt;
    RelayFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  bool send_text(const std::string& text) override {
    // The write does not copy its buffer, so the completion handler holds the frame until the
    // write has ended.
    return send([this, frame = std::make_shared<std::string>(text)](auto done) {
      ws_.text(true);
      ws_.async_write(net::buffer(*frame), [frame, done](beast::error_code ec, size_t) { done(!ec); });
    });
  }
  bool send_binary(const std::string& bytes) override {
    return send([this, frame = std::make_shared<std::string>(bytes)](auto done) {
      // The stream keeps the last message type set, so each queued write sets its own just before
      // it starts.
      ws_.binary(true);
      ws_.async_write(net::buffer(*frame), [frame, done](beast::error_code ec, size_t) { done(!ec); });
    });
  }
  bool send_ping(const std::string& payload) override {
    return send([this, payload](auto done) {
      // A control frame carries at most 125 bytes, and the payload ends at its first zero byte
      // because it passes through c_str().
      ws_.async_ping(websocket::ping_data(payload.c_str()), [done](beast::error_code ec) { done(!ec); });
    });
  }
  bool send_close() override {
    return send([this](auto done) {
      // The closing handshake ends when the client has answered with its own Close or the
      // connection fails, so the send limit also bounds the wait for a silent client.
      ws_.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(!ec); });
    });
  }
  // Not queued behind the sends: a write the client never reads must not keep the drop waiting.
  void drop() override {
    auto dropped = std::make_shared<std::promise<void>>();
    auto done = dropped->get_future();
    // The socket belongs to the I/O thread, so the close is posted there. Calling this, or a send,
    // from that thread would wait for itself.
    net::post(io_, [self = shared_from_this(), dropped] {
      self->close_now();
      dropped->set_value();
    });
    done.wait();
  }
  // Runs on the I/O thread. Closing makes a pending read fail, which records `gone`, and a pending
  // write fail, which wakes its sender. Errors are ignored, so closing twice does no harm.
  void close_now() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  using Done = std::function<void(bool)>;
  using Write = std::function<void(Done)>;

  // Queues a frame on the I/O thread, one write at a time as the stream requires, and waits for its
  // end. A write still under way after the limit ends the connection, so when this returns nothing of
  // it is left to run beside a later call.
  bool send(Write write) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    net::post(io_, [self = shared_from_this(), write = std::move(write), result]() mutable {
      // Wraps the write so that its end first gives the waiting caller its result and then starts
      // the next in the queue. The result can be set only once, so a write must call its Done
      // exactly once.
      self->writes_.push_back([write = std::move(write), result](Done next) {
        write([result, next](bool ok) {
          result->set_value(ok);
          next(ok);
        });
      });
      // With a write under way, its completion will reach this entry; starting here as well would
      // overlap two writes.
      if (!self->writing_) self->write_next();
    });
    // The limit runs from the call, not from the start of the write: with 60 s, a send that waited
    // 50 s behind another thread's has 10 s left.
    if (future.wait_for(send_limit_) == std::future_status::ready) return future.get();
    net::post(io_, [self = shared_from_this()] { self->close_now(); });
    future.wait();  // the closed socket ends the write, and the queue behind it, at once
    return false;
  }

  // Runs on the I/O thread, from send() when the queue is idle and then from the end of each
  // write. writing_ stays true until the queue is found empty.
  void write_next() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Write write = std::move(writes_.front());
    writes_.pop_front();
    // A failed write does not stop the queue: after a close the entries behind it fail in turn,
    // and every waiting sender is released.
    write([self = shared_from_this()](bool) { self->write_next(); });
  }

  void read_next() {
    auto self = shared_from_this();
    // async_read appends to the buffer, so without this a message would begin with the previous
    // one.
    buffer_.clear();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) {
        // The last frame of a connection, with the error's text as payload. No further read is
        // started.
        self->push({RelayFrame::Kind::gone, ec.message()});
        return;
      }
      self->push({self->ws_.got_text() ? RelayFrame::Kind::text : RelayFrame::Kind::binary,
                  beast::buffers_to_string(self->buffer_.data())});
      self->read_next();
    });
  }

  void push(RelayFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }

  websocket::stream<beast::tcp_stream> ws_;
  // The server's context, so the server has to outlive every use of its connections.
  net::io_context& io_;
  const std::chrono::milliseconds send_limit_;
  beast::flat_buffer buffer_;
  std::deque<Write> writes_;  // I/O thread only
  bool writing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RelayFrame> frames_;
};

}  // namespace

// All waits share one deadline: with a limit of 1000 ms, a ping after 400 ms leaves 600 ms for the
// text. Frames passed over are taken from the queue, and next_frame() will not return them later.
std::optional<std::string> FakeRelayConnection::next_text(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A limit of zero returns empty even if a text is already queued.
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_frame(left);
    if (!frame || frame->kind == RelayFrame::Kind::gone) return std::nullopt;
    if (frame->kind == RelayFrame::Kind::text) return frame->payload;
  }
}

struct FakeRelayServer::Impl {
  explicit Impl(std::chrono::milliseconds limit) : send_limit(limit) {}
  const std::chrono::milliseconds send_limit;
  // Declared before the acceptor and the session lists, so those are destroyed while the context
  // still exists.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Session>> opened;
  // Used on the I/O thread only. It also holds sessions still in their handshake, so the
  // destructor can close those too.
  std::vector<std::shared_ptr<Session>> all;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Closing the acceptor ends up here, and with no new accept the I/O thread can run out of
      // work.
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(socket), io, send_limit);
      all.push_back(session);
      session->start([this](std::shared_ptr<Session> s) {
        std::lock_guard lock(mutex);
        opened.push_back(std::move(s));
        changed.notify_all();
      });
      accept_next();
    });
  }
};

FakeRelayServer::FakeRelayServer(std::chrono::milliseconds send_limit) : impl_(std::make_unique<Impl>(send_limit)) {
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // An accept must be pending before the thread starts, since run() returns at once when it has no
  // work.
  impl_->accept_next();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Nothing stops the context directly. Closing the acceptor and every session makes their pending
// operations fail, run() then has no work left and the thread ends. The join must come before
// impl_ is destroyed, because the handlers use it.
FakeRelayServer::~FakeRelayServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& session : impl->all) session->close_now();
  });
  impl_->thread.join();
}

std::string FakeRelayServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Hands out each connection once, in the order the handshakes completed, which can differ from the
// order of connecting.
std::shared_ptr<FakeRelayConnection> FakeRelayServer::next_connection(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [this] { return !impl_->opened.empty(); })) return nullptr;
  auto session = impl_->opened.front();
  impl_->opened.pop_front();
  return session;
}

UdpEcho::UdpEcho() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  // The receive gives up after 20 ms, so the loop looks at stopping_ again even when no datagram
  // comes.
  timeval tv{0, 20'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] { loop(); });
}

UdpEcho::~UdpEcho() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Joined before the descriptor is closed, so the loop never works on a closed one.
  thread_.join();
  ::close(fd_);
}

void UdpEcho::loop() {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<char> buffer(65536);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Mostly the timeout. An empty datagram gives 0, not an error, so it is recorded and answered
    // with "echo:".
    if (n < 0) continue;
    std::string bytes(buffer.data(), static_cast<size_t>(n));
    std::string reply = "echo:" + bytes;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    // The datagram is recorded after the reply has left, so a client may hold its echo a moment
    // before the record shows it; wait_for() covers that gap.
    std::lock_guard lock(mutex_);
    received_.push_back({ntohs(from.sin_port), std::move(bytes)});
    changed_.notify_all();
  }
}

// After the limit it returns what has come, which may be fewer than `count`.
std::vector<UdpEcho::Datagram> UdpEcho::wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  return received_;
}

void UdpEcho::send_to(uint16_t port, const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace velmora::testing
