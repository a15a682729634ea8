// Request handling of the tunnel service: read, token check, route table, reply.
#include "tunnel_service/src/tunnel_api.h"

#include <unistd.h>

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "service_common/src/request_reader.h"
#include "service_common/src/token_file.h"
#include "tunnel_service/src/tunnel_manager.h"

namespace velmora::tunnel {
namespace {

struct Route {
  const char* method;
  const char* path;
  const char* action;        // log action of a failure
  const char* failure_text;  // the 500 reply's error
  bool reads_connect_request;
  std::function<Result<VpnStatus>(ConnectRequest* body, const TunnelSettings&)> run;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"POST", "/connect", "connect",
       "Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.",
       true,
       [](ConnectRequest* body, const TunnelSettings& settings) {
         return connect_tunnel(settings, std::move(*body));
       }},
      {"POST", "/disconnect", "disconnect", "Morvek could not turn off Pelgrun. Please try again.",
       false,
       [](ConnectRequest*, const TunnelSettings& settings) { return disconnect_tunnel(settings); }},
      {"GET", "/status", "status", "", false,
       [](ConnectRequest*, const TunnelSettings& settings) -> Result<VpnStatus> {
         return read_tunnel_status(settings);
       }},
  };
  return table;
}

std::string error_body(std::string_view text) { return json_compact({{"error", text}, {"success", false}}); }

class ConnectionCloser {
 public:
  explicit ConnectionCloser(int fd) : fd_(fd) {}
  ~ConnectionCloser() { ::close(fd_); }

 private:
  int fd_;
};

Status serve(int fd, const std::string& token, const TunnelSettings& settings) {
  service::RequestReaderSettings reader;
  reader.read_timeout = std::chrono::seconds(3);
  reader.incomplete_text = "Pelgrun request was incomplete";
  reader.too_large_text = "Pelgrun request is too large";
  service::HttpRequest request = VEL_TRY(service::read_http_request(fd, reader));

  auto presented = service::first_header(request.headers, kTokenHeader);
  if (!presented || !service::tokens_equal(*presented, token))
    return service::write_json_reply(fd, 401, error_body("pelgrun_unauthorized"));

  for (const Route& route : routes()) {
    if (request.method != route.method || request.path != route.path) continue;
    ConnectRequest body;
    if (route.reads_connect_request) {
      Result<ConnectRequest> parsed = from_json_text<ConnectRequest>(request.body);
      if (!parsed.ok()) return std::move(parsed).error().context("parse Pelgrun connect request");
      body = std::move(parsed).value();
    }
    Result<VpnStatus> outcome = route.run(&body, settings);
    if (outcome.ok()) return service::write_json_reply(fd, 200, vpn_status_json(*outcome));
    log_service_error(route.action, outcome.error().full());
    return service::write_json_reply(fd, 500, error_body(route.failure_text));
  }
  return service::write_json_reply(fd, 404, error_body("not_found"));
}

}  // namespace

Status handle_pelgrun_request(int fd, const std::string& token, const TunnelSettings& settings) {
  ConnectionCloser closer(fd);
  return serve(fd, token, settings);
}

}  // namespace velmora::tunnel
