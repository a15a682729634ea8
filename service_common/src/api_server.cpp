// The shared request path of the services' APIs.
#include "service_common/src/api_server.h"

#include <unistd.h>

#include "service_common/src/token_file.h"

namespace velmora::service {
namespace {

// Checks a request's token before its route runs and turns the route's outcome into a reply. A
// finished head can be refused first through `token_check`, then `quick_api_reply` may answer with
// bytes alone, and what it leaves goes to `serve_api_connection`, which owns the descriptor and
// closes it through this guard. `serve_loopback_api` hands these stages to the request loop and
// closes the listener once the loop returns.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(int fd) : fd_(fd) {}
  ~ConnectionCloser() { ::close(fd_); }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Status serve_api_connection(int fd, const HttpRequest& request, const std::string& token, const ApiRules& rules,
                            const ApiRouter& router) {
  ConnectionCloser closer(fd);
  auto presented = first_header(request.headers, rules.token_header);
  // Checked here as well, since the head check and the quick reply are optional in
  // `serve_loopback_api`.
  if (!presented || !tokens_equal(*presented, token)) return write_json_reply(fd, 401, rules.unauthorized_body);
  std::optional<ApiReply> reply = VEL_TRY(router(request));
  if (!reply) return write_json_reply(fd, 404, rules.not_found_body);
  return write_json_reply(fd, reply->status, reply->body);
}

std::optional<std::string> quick_api_reply(const HttpRequest& request, const std::string& token, const ApiRules& rules,
                                           const QuickRouter& router) {
  auto presented = first_header(request.headers, rules.token_header);
  if (!presented || !tokens_equal(*presented, token)) return json_reply_bytes(401, rules.unauthorized_body);
  // Calling an empty `std::function` throws, so without a router a request with the right token
  // goes on to the worker.
  std::optional<ApiReply> reply = router ? router(request) : std::nullopt;
  if (!reply) return std::nullopt;
  return json_reply_bytes(reply->status, reply->body);
}

Result<int> open_api_listener(uint16_t port, std::string_view bind_context) {
  std::optional<int> handed_over = VEL_TRY(take_handed_over_listener());
  if (handed_over) return *handed_over;
  return bind_loopback_listener(port).context(std::string(bind_context) + std::to_string(port));
}

std::optional<std::string> refuse_without_token(const RequestHead& head, const std::string& token,
                                                const ApiRules& rules) {
  auto presented = head.header(rules.token_header);
  if (presented && tokens_equal(*presented, token)) return std::nullopt;
  return json_reply_bytes(401, rules.unauthorized_body);
}

HeadCheck token_check(std::string token, const ApiRules& rules) {
  // The closure owns its token but only refers to `rules`, which must outlive it.
  return [token = std::move(token), &rules](const RequestHead& head) { return refuse_without_token(head, token, rules); };
}

Status serve_loopback_api(StopChannel& stop, int listener, const RequestReaderSettings& reader,
                          const RequestHandler& serve, const std::function<void(uint16_t)>& on_listening,
                          const QuickReply& quick, const HeadCheck& check) {
  if (on_listening) on_listening(listener_port(listener));
  // The status is held rather than returned at once, so a failed loop also reaches the close.
  Status loop = run_request_loop(listener, stop, reader, serve, {}, quick, check);
  ::close(listener);
  return loop;
}

}  // namespace velmora::service
