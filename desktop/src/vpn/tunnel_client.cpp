// The tunnel-service client: token, request, status read and disconnect.
#include "desktop/src/vpn/tunnel_client.h"

#include "base/files.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "desktop/src/command/service_access.h"
#include "desktop/src/vpn/vpn_preferences.h"

namespace velmora::desktop::vpn {

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{60};
constexpr uintmax_t kMaxTokenBytes = 4096;

// Nothing listened or the connection could not be made; a time-out is not this.
bool failed_while_connecting(const Error& error) {
  for (const auto& message : error.chain())
    if (message.find("Couldn't connect to server") != std::string::npos ||
        message.find("Connection refused") != std::string::npos)
      return true;
  return false;
}

VpnStatus with_preferences(VpnStatus status, const VpnPreferences& preferences) {
  status.selectedNodeId = preferences.selectedNodeId;
  status.autoConnectOnLogin = preferences.autoConnectOnLogin;
  return status;
}

}  // namespace

Result<std::string> read_pelgrun_token(const std::filesystem::path& shared_data_dir) {
  // No folder named: no token, never a file of that name in the working folder.
  if (shared_data_dir.empty()) return Error(kSettingUpText);
  const auto path = shared_data_dir / "pelgrun-token";
  // The service writes 44 Base64 characters; a large file is not its token, and a link in its
  // place is never followed. The cause stays below the text the user sees.
  auto bytes = read_small_file_no_follow(path, kMaxTokenBytes);
  if (!bytes) return std::move(bytes).error().context(kSettingUpText);
  if (!is_valid_utf8(*bytes)) return Error(kSettingUpText);
  return to_lossy_utf8(trim_unicode_whitespace(*bytes));
}

std::chrono::milliseconds tunnel_request_timeout(std::string_view path) {
  return path == "/connect" ? kConnectTimeout : kRequestTimeout;
}

Result<VpnStatus> tunnel_service_request(const VpnState& vpn, std::string_view method, std::string_view path,
                                         const std::optional<nlohmann::ordered_json>& body) {
  auto token = read_pelgrun_token(vpn.shared_data_dir);
  if (!token) return std::move(token).error();
  auto client = HttpClient::create();
  if (!client) return Error(client.error().full());

  HttpRequest request;
  request.method = std::string(method);
  request.url = vpn.tunnel_service_url + std::string(path);
  request.headers.add(kTokenHeader, *token);
  request.headers.add("content-type", "application/json");
  if (body) request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout = tunnel_request_timeout(path);

  HttpResponse collected;
  HttpBodySink sink;
  sink.on_data = [&collected](std::string_view data) {
    collected.body.append(data);
    return ok_status();
  };
  // The same limit on the clock interface, where tests can move past it.
  Result<HttpStreamResult> streamed = client->stream(request, sink, {.whole_timeout = request.timeout});
  Result<HttpResponse> reply = [&]() -> Result<HttpResponse> {
    if (!streamed) return std::move(streamed).error();
    collected.status = streamed->head.status;
    collected.headers = std::move(streamed->head.headers);
    collected.url = std::move(streamed->head.url);
    return std::move(collected);
  }();
  if (!reply) {
    if (failed_while_connecting(reply.error())) return Error(kSettingUpText);
    // The client's texts name only the URL, never the header that carries the token.
    return Error(reply.error().full());
  }
  auto json = decode_json_body(*reply);
  if (!json) return Error(json.error().full());
  if (reply->status >= 200 && reply->status <= 299) {
    auto status = read_vpn_status(*json);
    if (!status) return Error(status.error().message());
    return status;
  }
  if (json->is_object()) {
    auto error = json->find("error");
    if (error != json->end() && error->is_string()) return Error(error->get<std::string>());
  }
  return Error("Morvek request failed");
}

VpnStatus fetch_vpn_status(const VpnState& vpn) {
  const VpnPreferences preferences = vpn_preferences_or_defaults(vpn.preferences_dir);
  auto status = tunnel_service_request(vpn, "GET", "/status", std::nullopt);
  if (status) return with_preferences(std::move(status).value(), preferences);
  VpnStatus unavailable;
  unavailable.state = "service_unavailable";
  unavailable.message = kSettingUpText;
  auto problem = local_service_problem(vpn.shared_data_dir / "pelgrun-token", status.error(), kSettingUpText);
  unavailable.serviceProblem = std::move(problem.kind);
  unavailable.serviceError = std::move(problem.detail);
  return with_preferences(std::move(unavailable), preferences);
}

Result<VpnStatus> request_tunnel_disconnect(const VpnState& vpn) {
  const VpnPreferences preferences = vpn_preferences_or_defaults(vpn.preferences_dir);
  auto status = tunnel_service_request(vpn, "POST", "/disconnect", nlohmann::ordered_json::object());
  if (!status) return std::move(status).error();
  return with_preferences(std::move(status).value(), preferences);
}

void disconnect_vpn_on_quit(VpnState vpn) { (void)request_tunnel_disconnect(vpn); }

}  // namespace velmora::desktop::vpn
