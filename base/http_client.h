// The HTTP client (libcurl, loaded at the first request): plain requests with buffered replies, streamed downloads with an
// idle time-out and a size cap, and the client's own failure texts. Each HttpClient keeps its own
// connections; one client serves many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Header fields in the order they were added or received; names compare without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> headers) : entries_(headers) {}

  void add(std::string name, std::string value);
  // The first value of that name, if any.
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> find_all(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  const std::vector<HttpHeader>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<HttpHeader> entries_;
};

// A request body read piece by piece while it is sent, so a large file never sits in memory.
// `read` fills up to `capacity` bytes and returns how many it wrote (0 only at the end); an error
// stops the exchange and is returned unchanged.
struct HttpBodySource {
  uint64_t size = 0;
  std::function<Result<size_t>(char* buffer, size_t capacity)> read;
};

struct HttpRequest {
  std::string method = "GET";  // any method token
  std::string url;
  HttpHeaders headers;         // sent in this order, nothing added but what HTTP itself needs
  std::optional<std::string> body;
  // Used instead of `body` when set: the body is pulled from the source as it is sent.
  std::shared_ptr<HttpBodySource> body_source;
  // Bounds the whole exchange (connect, send, whole reply); overrides the client's time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds only the connection set-up (TCP and TLS).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // When set, every connection (redirects included) is opened only to an address it allows, judged
  // on the address actually connected to; connections are then never reused from earlier requests.
  std::function<bool(const struct sockaddr& address)> may_connect;
  // When set, told the address and port of every connection once it is open and before the
  // request's first byte goes out on it; an error stops the exchange before anything is sent and is
  // returned unchanged. Connections are then never reused from earlier requests.
  std::function<Status(std::string_view peer_ip, uint16_t peer_port)> before_send;
};

// Status and headers of the reply that ended the exchange (after redirects).
struct HttpResponseHead {
  uint16_t status = 0;
  HttpHeaders headers;
  std::string url;  // the final URL: the request's own unless a redirect was followed
};

struct HttpResponse {
  uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  std::string url;  // the final URL: the request's own unless a redirect was followed
};

struct HttpClientOptions {
  // Whole-exchange time-out of every request that sets none of its own; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // The libcurl to open (a file name the dynamic loader searches for, or a path); empty: the system's.
  std::string curl_library_file;
};

// Limits of a streamed reply.
struct HttpStreamLimits {
  // Stop when no byte arrives for this long (from the start of the exchange); bytes of a streamed
  // request body that go out count as activity too.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Stop when the body would grow past this many bytes.
  std::optional<uint64_t> max_body_bytes;
  // Stop when the whole exchange has taken this long on the clock interface, as the request's own
  // time-out does on the system's clock (so tests can move past it).
  std::optional<std::chrono::milliseconds> whole_timeout;
  // How much of the body libcurl reads at a time (its default is 16 KiB); large files come down
  // with fewer, larger pieces.
  std::optional<size_t> receive_buffer_bytes;
  // When set, the exchange stops soon after (within 100 ms), also while no byte arrives.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

// Receives a streamed reply on the calling thread. An error from either function stops the
// exchange, and stream() returns that error unchanged.
struct HttpBodySink {
  std::function<Status(const HttpResponseHead&)> on_head;  // optional; once, before any data
  std::function<Status(std::string_view)> on_data;         // optional; body bytes in order
  // optional; told when the exchange ends because its time-out ran out (before the error returns)
  std::function<void()> on_time_out;
  // optional; told when no bytes came for a moment and the exchange waits for more, so bytes kept
  // back for larger writes can go out. An error ends the exchange with it.
  std::function<Status()> on_quiet;
};

struct HttpStreamResult {
  HttpResponseHead head;
  uint64_t body_bytes = 0;
};

class HttpClient {
 public:
  // Sets nothing up yet: loading libcurl, its global set-up and the client's shared caches come with
  // the first request (from any thread), which fails with "builder error for url (<url>)" over the
  // reason when they cannot ("could not load libcurl.so.4: ..."); so does every later request.
  static Result<HttpClient> create(HttpClientOptions options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and reads the whole reply, whatever its status. Redirects are followed
  // (at most 10). Failures: "error sending request for url (<url>)" when no reply arrived,
  // "error reading response body for url (<url>)" when the reply broke off; libcurl's detail
  // is the cause below either.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Like send(), but hands the reply to a sink as it arrives.
  Result<HttpStreamResult> stream(const HttpRequest& request, const HttpBodySink& sink,
                                  const HttpStreamLimits& limits = {}) const;

  // Streams the body into an open file descriptor. check_head, when given, sees the head first
  // and can refuse the reply before any byte is written.
  Result<HttpStreamResult> download_to_fd(const HttpRequest& request, int fd, const HttpStreamLimits& limits = {},
                                          std::function<Status(const HttpResponseHead&)> check_head = {}) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Loopback, link-local, private (RFC 1918, unique-local, shared address space), unspecified,
// multicast and broadcast addresses, IPv4-mapped ones included: none of them is on the public net.
bool is_private_network_address(const struct sockaddr& address);

// The URL without its user name and password.
std::string url_without_credentials(std::string_view url);

// The URL as it may appear in an error text or a log line: without user name, password and query
// (everything from "?" on), which may carry credentials or signatures.
std::string url_for_display(std::string_view url);

// Statuses 400 to 599 fail with "HTTP status client error (404 Not Found) for url (<url>)" or
// "HTTP status server error (...)"; every other status passes.
Status error_for_status(uint16_t status, std::string_view url);
inline Status error_for_status(const HttpResponse& response) {
  return error_for_status(response.status, response.url);
}

// Parses the body as JSON; failure: "error decoding response body for url (<url>)" over the
// parser's message.
Result<nlohmann::json> decode_json_body(const HttpResponse& response);

}  // namespace velmora
