// An HTTP server on 127.0.0.1 for tests, on cpp-httplib: handlers by method and path (or one for
// everything), and a record of every request it received. Backend fakes build on it.
//
//   velmora::testing::LoopbackServer server;
//   server.on("POST", "/auth/login", [](const RecordedRequest& request, httplib::Response& reply) {
//     reply.status = 200;
//     reply.set_content(R"({"ok":true})", "application/json");
//   });
//   ... send to server.url() + "/auth/login" ...
//   EXPECT_EQ(server.requests().at(0).body, "...");
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, before "?", not percent-decoded
  std::string query;  // as sent, after "?" (empty without one)
  // Every header field received. cpp-httplib groups fields by name, so this is not the wire
  // order; use RawTcpServer where the order matters.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // path, plus "?" and the query when there is one.
  std::string target() const;
};

// Fills in the reply (status, headers, body; cpp-httplib's streaming providers work too).
// Handlers run on the server's threads, several at once.
using LoopbackHandler = std::function<void(const RecordedRequest& request, httplib::Response& reply)>;

// Each connection carries one request (replies say "Connection: close"); tests of connection
// reuse use RawTcpServer.
class LoopbackServer {
 public:
  // Binds 127.0.0.1 on a free port (or on `port`, for a peer whose port is fixed) and serves until
  // destroyed; throws when it cannot bind.
  LoopbackServer();
  explicit LoopbackServer(int port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const;
  int port() const { return port_; }

  // Routes a method ("*" for any) and path: the exact path, or, when `path` ends in "*", every
  // path starting with what comes before it. A later route for the same request wins over an
  // earlier one, so a test can change a reply half-way. Requests no route takes get on_any's
  // handler, or 404 with an empty body.
  void on(std::string method, std::string path, LoopbackHandler handler);
  void on_any(LoopbackHandler handler);
  // A fixed reply for a route.
  void reply(std::string method, std::string path, int status, std::string body,
             std::string content_type = "application/json");

  // Requests in the order they were received (complete ones, recorded before their handler runs).
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  std::optional<RecordedRequest> last_request() const;
  void clear_requests();

 private:
  struct Route {
    std::string method;
    std::string path;
    LoopbackHandler handler;
  };

  void dispatch(const httplib::Request& request, httplib::Response& reply);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Route> routes_;
  LoopbackHandler fallback_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmora::testing
