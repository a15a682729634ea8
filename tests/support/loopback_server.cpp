// The loopback HTTP server for tests: one catch-all cpp-httplib handler per method feeds our own
// route table, so every request is recorded the same way before it is answered.
#include "tests/support/loopback_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/loopback_proxy_guard.h"

namespace velmora::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

std::string RecordedRequest::target() const { return query.empty() ? path : path + "?" + query; }

LoopbackServer::LoopbackServer() : LoopbackServer(0) {}

LoopbackServer::LoopbackServer(int port) {
  keep_loopback_off_proxies();
  auto handler = [this](const httplib::Request& request, httplib::Response& reply) { dispatch(request, reply); };
  server_.Get(".*", handler);  // also takes HEAD
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  // One request per connection ("Connection: close"): cpp-httplib's stop() does not interrupt an
  // idle kept-alive connection, which would hold every test's shutdown for seconds.
  server_.set_keep_alive_max_count(1);
  server_.set_keep_alive_timeout(1);
  int listening = -1;
  server_.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1" + (port ? ":" + std::to_string(port) : ""));
  // cpp-httplib listens with a backlog of 5; a burst of parallel connects would lose SYNs and
  // wait a second for the retry. Listening again on the socket only raises the backlog.
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  server_.set_socket_options(httplib::default_socket_options);  // the lambda above refers to a local
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so the destructor must not race its start.
  while (!server_.is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::on(std::string method, std::string path, LoopbackHandler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void LoopbackServer::on_any(LoopbackHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

void LoopbackServer::reply(std::string method, std::string path, int status, std::string body,
                           std::string content_type) {
  on(std::move(method), std::move(path),
     [status, body = std::move(body), content_type = std::move(content_type)](const RecordedRequest&,
                                                                              httplib::Response& reply) {
       reply.status = status;
       reply.set_content(body, content_type);
     });
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::optional<RecordedRequest> LoopbackServer::last_request() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoopbackServer::dispatch(const httplib::Request& request, httplib::Response& reply) {
  RecordedRequest recorded;
  recorded.method = request.method;
  const std::string& target = request.target.empty() ? request.path : request.target;
  size_t question = target.find('?');
  recorded.path = target.substr(0, question);
  if (question != std::string::npos) recorded.query = target.substr(question + 1);
  for (const auto& [name, value] : request.headers) {
    // cpp-httplib files the peer's and its own address among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;

  LoopbackHandler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
      if ((route->method == "*" || route->method == recorded.method ||
           (recorded.method == "HEAD" && route->method == "GET")) &&
          path_matches(route->path, recorded.path)) {
        handler = route->handler;
        break;
      }
    }
    if (!handler) handler = fallback_;
  }
  if (!handler) {
    reply.status = 404;
    return;
  }
  reply.status = 200;
  handler(recorded, reply);
}

}  // namespace velmora::testing
