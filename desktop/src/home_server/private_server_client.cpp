// Requests to the private server service: token header, JSON content type, a fresh client each time.
#include "desktop/src/home_server/private_server_client.h"

#include "base/files.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "desktop/src/command/service_access.h"

namespace velmora::desktop::home_server {

namespace {

constexpr size_t kMaxSharedFileBytes = 64 * 1024;

// The whole small file as UTF-8 text, never through a link in its place; the cause when it cannot
// be read, is too large or is not UTF-8.
Result<std::string> read_small_text_file(const std::filesystem::path& path) {
  std::string text = VEL_TRY(read_small_file_no_follow(path, kMaxSharedFileBytes));
  if (!is_valid_utf8(text)) return Error(path.filename().string() + " is not UTF-8 text");
  return text;
}

Result<nlohmann::json> exchange(const PrivateServerEndpoint& endpoint, std::string_view method, std::string_view path,
                                const std::optional<nlohmann::json>& body) {
  auto token = read_private_server_token(endpoint);
  if (!token.ok()) return std::move(token).error();
  auto client = HttpClient::create();
  if (!client.ok()) return Error(client.error().message());

  HttpRequest request;
  request.method = std::string(method);
  request.url = endpoint.base_url + std::string(path);
  request.headers.add(kPrivateServerTokenHeader, *token);
  request.headers.add("content-type", "application/json");
  if (body) request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = endpoint.timeout;

  auto reply = client->send(request);
  if (!reply.ok()) return Error(reply.error().message());
  auto value = decode_json_body(*reply);
  if (!value.ok()) return Error(value.error().message());
  if (reply->status >= 200 && reply->status <= 299) return value;
  const auto& json = *value;
  if (json.is_object()) {
    auto error = json.find("error");
    if (error != json.end() && error->is_string()) return Error(error->get<std::string>());
  }
  return Error("home server request failed");
}

}  // namespace

PrivateServerEndpoint default_private_server_endpoint(const platform::EnvLookup& env) {
  PrivateServerEndpoint endpoint;
  endpoint.shared_data_dir = platform::program_data_dir(env) / "VelmoraAI";
  return endpoint;
}

Result<std::string> read_private_server_token(const PrivateServerEndpoint& endpoint) {
  // No folder named: no token, never a file of that name in the working folder.
  if (endpoint.shared_data_dir.empty()) return Error(kServiceNotRunning);
  auto text = read_small_text_file(endpoint.shared_data_dir / "private-server-token");
  if (!text.ok()) return std::move(text).error().context(kServiceNotRunning);
  return to_lossy_utf8(trim_unicode_whitespace(*text));
}

std::optional<std::string> read_home_server_public_key_file(const PrivateServerEndpoint& endpoint) {
  if (endpoint.shared_data_dir.empty()) return std::nullopt;
  auto text = read_small_text_file(endpoint.shared_data_dir / "private-server-pubkey.txt");
  if (!text.ok()) return std::nullopt;
  std::string key = to_lossy_utf8(trim_unicode_whitespace(*text));
  if (key.empty()) return std::nullopt;
  return key;
}

Result<nlohmann::json> private_server_request(const PrivateServerEndpoint& endpoint, std::string_view method,
                                              std::string_view path, const std::optional<nlohmann::json>& body) {
  return exchange(endpoint, method, path, body);
}

Result<HomeServerStatus> private_server_status_request(const PrivateServerEndpoint& endpoint, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<nlohmann::json>& body) {
  auto value = private_server_request(endpoint, method, path, body);
  if (!value.ok()) return std::move(value).error();
  return read_home_server_status(*value);
}

HomeServerStatus fallback_home_server_status(const PrivateServerEndpoint& endpoint) {
  HomeServerStatus status;
  status.enabled = false;
  status.publicKey = read_home_server_public_key_file(endpoint);
  status.listenPort = kHomeServerListenPort;
  status.tunnelState = "service_unavailable";
  status.peerCount = 0;
  return status;
}

HomeServerStatus fetch_home_server_status(const PrivateServerEndpoint& endpoint) {
  auto status = private_server_status_request(endpoint, "GET", "/status");
  if (status.ok()) return std::move(status).value();
  HomeServerStatus fallback = fallback_home_server_status(endpoint);
  auto problem = local_service_problem(endpoint.shared_data_dir / "private-server-token", status.error(),
                                       kServiceNotRunning);
  fallback.serviceProblem = std::move(problem.kind);
  fallback.serviceError = std::move(problem.detail);
  return fallback;
}

}  // namespace velmora::desktop::home_server
