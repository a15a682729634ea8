// Route table of the private server API: method, path, log action and the operation that gives
// the reply's status and body.
#include "private_server_service/src/main/private_server_api.h"

#include <functional>

#include "base/json_record.h"
#include "base/json_write.h"
#include "private_server_service/src/main/home_server_switch.h"
#include "private_server_service/src/main/home_tunnel.h"
#include "private_server_service/src/main/server_status.h"
#include "private_server_service/src/peers/peer_requests.h"
#include "service_common/src/api_server.h"

namespace velmora::private_server {
namespace {

using Operation = std::function<Result<std::string>(const service::HttpRequest&, const PrivateServerSettings&)>;

// Answers the private server's HTTP API from one table that pairs a method and path with an
// operation. The shared API server calls route_request through handle_private_server_request; it
// scans the table, runs the matching operation and turns its result into a 200 reply with the JSON
// body or a 500 with the error. Operations get the settings as an argument and hold no state of
// their own. Those that switch the tunnel also drop the cached tunnel states around their work.
struct Route {
  const char* method;
  const char* path;
  const char* action;  // log action of a failure; none for routes that are not logged
  Operation run;       // the 200 body
};

// Text that does not parse becomes JSON null, so the peer operations see a body without members
// and not a parse error.
nlohmann::json body_as_json(const std::string& body) {
  Result<nlohmann::json> parsed = parse_json_text(body);
  return parsed.ok() ? std::move(parsed).value() : nlohmann::json();
}

// The callback keeps a reference to the settings, so the returned value must not outlive them. It
// lets a peer change update the running tunnel without the peer code knowing about tunnels.
PeerChanges peer_changes(const PrivateServerSettings& settings) {
  return {peer_store_path(private_server_data_dir()), [&settings] { return refresh_home_tunnel_peers(settings); }};
}

// Enable and disable move the tunnel's state: what the status cache knew is dropped before they
// start (so no status read meanwhile keeps the old state) and again once they are done.
struct StateChange {
  const PrivateServerSettings& settings;
  explicit StateChange(const PrivateServerSettings& s) : settings(s) { drop(); }
  // Runs on early returns as well, so a failed enable or disable, which may have moved the tunnel
  // partway, also drops the cached states.
  ~StateChange() { drop(); }
  void drop() const {
    // The cache is optional; without one there is nothing to drop.
    if (settings.tunnel_states) settings.tunnel_states->invalidate();
  }
};

// The reply has an array under the key in every case: a hook that is not set, or one that returns
// something else, gives {"peers":[]} for the key "peers".
std::string list_reply(const char* key, const std::function<nlohmann::json()>& source) {
  nlohmann::json list = source ? source() : nlohmann::json::array();
  if (!list.is_array()) list = nlohmann::json::array();
  return json_compact({{key, list}});
}

// Built on the first call and shared by later ones; the language makes that first build safe
// between threads. The lambdas capture nothing, so the table does not depend on the settings of
// the first request.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/status", nullptr,
       [](const service::HttpRequest&, const PrivateServerSettings& s) -> Result<std::string> {
         return home_server_status_json(read_private_server_status(s));
       }},
      {"GET", "/public-key", nullptr,
       [](const service::HttpRequest&, const PrivateServerSettings& s) -> Result<std::string> {
         return json_compact(VEL_TRY(get_private_server_public_key(s)));
       }},
      {"GET", "/peer-stats", nullptr,
       [](const service::HttpRequest&, const PrivateServerSettings& s) -> Result<std::string> {
         return list_reply("peers", s.collect_peer_stats);
       }},
      {"GET", "/local-devices", nullptr,
       [](const service::HttpRequest&, const PrivateServerSettings& s) -> Result<std::string> {
         return list_reply("devices", s.list_local_devices);
       }},
      {"POST", "/enable", "enable",
       [](const service::HttpRequest& r, const PrivateServerSettings& s) -> Result<std::string> {
         // It needs a name: an unnamed temporary would be destroyed at the end of this line,
         // before enable starts. As a local it lasts until the reply body has been built.
         StateChange change(s);
         return home_server_status_json(VEL_TRY(enable_private_server(s, r.body)));
       }},
      {"POST", "/disable", "disable",
       [](const service::HttpRequest&, const PrivateServerSettings& s) -> Result<std::string> {
         StateChange change(s);
         return home_server_status_json(VEL_TRY(disable_private_server(s)));
       }},
      {"POST", "/add-peer", "add-peer",
       [](const service::HttpRequest& r, const PrivateServerSettings& s) -> Result<std::string> {
         return peer_json(VEL_TRY(add_private_server_peer(peer_changes(s), body_as_json(r.body))));
       }},
      {"POST", "/scan-now", nullptr,
       [](const service::HttpRequest&, const PrivateServerSettings& s) -> Result<std::string> {
         // The scan needs both the setting and the hook; without either, none is started and the
         // reply is the same.
         if (s.lan_scan_enabled && s.start_scan_now) s.start_scan_now();
         return json_compact({{"success", true}});
       }},
      {"DELETE", "/remove-peer", "remove-peer",
       [](const service::HttpRequest& r, const PrivateServerSettings& s) -> Result<std::string> {
         // The operation has no value to return, so success is reported with a fixed body.
         VEL_CHECK(remove_private_server_peer(peer_changes(s), body_as_json(r.body)));
         return json_compact({{"success", true}});
       }},
  };
  return table;
}

// The two error bodies are serialized once here and reused for each request.
service::ApiRules api_rules() {
  service::ApiRules rules;
  rules.reader.request_deadline = std::chrono::seconds(5);
  rules.reader.too_large_text = "request too large";
  rules.token_header = home_server_contract::kTokenHeader;
  rules.unauthorized_body = json_compact({{"error", "unauthorized"}});
  rules.not_found_body = json_compact({{"error", "not_found"}});
  return rules;
}

// An operation's failure becomes a 500 reply, so the outer Result carries no error from here; an
// empty optional means that no route matched.
Result<std::optional<service::ApiReply>> route_request(const service::HttpRequest& request,
                                                       const PrivateServerSettings& settings) {
  for (const Route& route : routes()) {
    // Method and path must both match exactly: "GET /enable" finds no row, as that path is listed
    // only for POST.
    if (request.method != route.method || request.path != route.path) continue;
    Result<std::string> body = route.run(request, settings);
    if (body.ok()) return std::optional(service::ApiReply{200, std::move(body).value()});
    // The log gets the error's full() text while the client gets message(). Routes without an
    // action fail without a log line.
    if (route.action) log_private_server_error(route.action, body.error().full());
    return std::optional(service::ApiReply{500, json_compact({{"error", body.error().message()}})});
  }
  // Leaves the answer to the shared server, which has the not-found body from the rules.
  return std::optional<service::ApiReply>();
}

}  // namespace

const service::ApiRules& private_server_api_rules() {
  static const service::ApiRules rules = api_rules();
  return rules;
}

Status handle_private_server_request(int fd, const service::HttpRequest& request, const std::string& token,
                                     const PrivateServerSettings& settings) {
  // The lambda refers to the caller's settings, so they must stay alive until the connection has
  // been served.
  return service::serve_api_connection(fd, request, token, private_server_api_rules(),
                                       [&](const service::HttpRequest& request) { return route_request(request, settings); });
}

}  // namespace velmora::private_server
