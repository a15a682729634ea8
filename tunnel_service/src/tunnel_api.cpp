// Request handling of the tunnel service: read, token check, route table, reply.
#include "tunnel_service/src/tunnel_api.h"

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "service_common/src/api_server.h"
#include "tunnel_service/src/tunnel_manager.h"

namespace velmora::tunnel {
namespace {

// Maps a method and path to an action on the tunnel and turns its outcome into a JSON reply. A
// request is first offered to quick_pelgrun_reply on the listener's reading thread, which answers
// only what needs no wait; the rest goes through handle_pelgrun_request to route_request. Both
// ways walk the same table and share one TunnelStateCache, which connect and disconnect invalidate
// after they run. A new route needs only a row here, and a quick function only if it can answer
// without blocking.
struct Route {
  const char* method;
  const char* path;
  const char* action;        // log action of a failure
  const char* failure_text;  // the 500 reply's error
  bool reads_connect_request;
  bool changes_state;  // the cached tunnel state is dropped after it
  std::function<Result<VpnStatus>(ConnectRequest* body, const TunnelSettings&, TunnelStateCache&)> run;
  // The answer when it needs no wait, given on the listener's reading thread; none: `run` it is.
  std::function<std::optional<VpnStatus>(const TunnelSettings&, TunnelStateCache&)> quick = {};
};

const std::vector<Route>& routes() {
  // Built once on first use, which C++ makes thread-safe, and only read afterwards, so the reading
  // thread and the request handlers can share it.
  static const std::vector<Route> table = {
      {"POST", "/connect", "connect",
       "Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.",
       true, true,
       [](ConnectRequest* body, const TunnelSettings& settings, TunnelStateCache&) {
         // The request is moved out, so a parsed body serves one run only.
         return connect_tunnel(settings, std::move(*body));
       }},
      {"POST", "/disconnect", "disconnect", "Morvek could not turn off Pelgrun. Please try again.",
       false, true,
       [](ConnectRequest*, const TunnelSettings& settings, TunnelStateCache&) { return disconnect_tunnel(settings); }},
      {"GET", "/status", "status", "", false, false,
       [](ConnectRequest*, const TunnelSettings& settings, TunnelStateCache& states) -> Result<VpnStatus> {
         // The one row whose run uses the shared cache; the other two ignore it.
         return read_tunnel_status(settings, states);
       },
       read_fresh_tunnel_status},
  };
  return table;
}

// Gives for example {"error":"not_found","success":false}. The desktop's disconnect shows the
// error value as its message, so the texts passed in here can reach the user.
std::string error_body(std::string_view text) { return json_compact({{"error", text}, {"success", false}}); }

// The fixed bodies are built once here, and the same rules serve the listener's reader, the token
// check and both reply paths.
service::ApiRules api_rules() {
  service::ApiRules rules;
  rules.reader.request_deadline = std::chrono::seconds(3);
  rules.reader.too_large_text = "Pelgrun request is too large";
  rules.token_header = tunnel_contract::kTokenHeader;
  rules.unauthorized_body = error_body("pelgrun_unauthorized");
  rules.not_found_body = error_body("not_found");
  return rules;
}

// Three results are possible: an error for an unreadable connect body, a reply of 200 or 500 once
// a route has run, and an empty optional when no route matches.
Result<std::optional<service::ApiReply>> route_request(const service::HttpRequest& request,
                                                       const TunnelSettings& settings, TunnelStateCache& states) {
  for (const Route& route : routes()) {
    // Both must match exactly, so GET /connect ends like an unknown path.
    if (request.method != route.method || request.path != route.path) continue;
    ConnectRequest body;
    if (route.reads_connect_request) {
      Result<ConnectRequest> parsed = from_json_text<ConnectRequest>(request.body);
      // A bad body returns before the action runs, so the tunnel is untouched and the cached state
      // stays valid.
      if (!parsed.ok()) return std::move(parsed).error().context("parse Pelgrun connect request");
      body = std::move(parsed).value();
    }
    // Routes that read no body still get a pointer, to a default request they ignore.
    Result<VpnStatus> outcome = route.run(&body, settings, states);
    // Failed or not, the action may have moved the tunnel: the next /status asks again.
    if (route.changes_state) states.invalidate();
    if (outcome.ok()) return std::optional(service::ApiReply{200, vpn_status_json(*outcome)});
    // The full error goes to the log only; the reply carries a fixed text.
    log_service_error(route.action, outcome.error().full());
    // A connect refused for its DNS says so; every other failure keeps its route's text.
    bool dns = route.reads_connect_request && outcome.error().message() == kDnsNotAppliedText;
    // connect_tunnel adds the DNS text as the outermost context, so message() equals it while
    // full() still holds the tunnel's own reason for the log.
    return std::optional(service::ApiReply{500, error_body(dns ? kDnsNotAppliedText : route.failure_text)});
  }
  return std::optional<service::ApiReply>();
}

}  // namespace

const service::ApiRules& pelgrun_api_rules() {
  static const service::ApiRules rules = api_rules();
  return rules;
}

Status handle_pelgrun_request(int fd, const service::HttpRequest& request, const std::string& token,
                              const TunnelSettings& settings, TunnelStateCache& states) {
  return service::serve_api_connection(
      fd, request, token, pelgrun_api_rules(),
      [&](const service::HttpRequest& request) { return route_request(request, settings, states); });
}

std::optional<std::string> quick_pelgrun_reply(const service::HttpRequest& request, const std::string& token,
                                               const TunnelSettings& settings, TunnelStateCache& states) {
  return service::quick_api_reply(request, token, pelgrun_api_rules(),
                                  [&](const service::HttpRequest& request) -> std::optional<service::ApiReply> {
                                    for (const Route& route : routes()) {
                                      if (request.method != route.method || request.path != route.path) continue;
                                      std::optional<VpnStatus> status;
                                      // Connect and disconnect have no quick function, and calling
                                      // an empty std::function would throw. They leave the status
                                      // unset, just as a stale state does, and the request goes on
                                      // to the full path.
                                      if (route.quick) status = route.quick(settings, states);
                                      if (!status) return std::nullopt;
                                      // Same code and writer as in route_request, so the client
                                      // cannot tell which path answered.
                                      return service::ApiReply{200, vpn_status_json(*status)};
                                    }
                                    return std::nullopt;
                                  });
}

}  // namespace velmora::tunnel
