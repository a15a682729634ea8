// The private server service's routes on the desktop's loopback client, and the files it reads beside them.
#include "desktop/src/home_server/private_server_client.h"

#include "base/files.h"
#include "base/utf8.h"
#include "desktop/src/command/loopback_client.h"
#include "desktop/src/command/service_access.h"
#include "service_common/contracts/shared_data_folder.h"

namespace velmora::desktop::home_server {

namespace {

// Sends requests to the private server service over loopback and turns the answers into JSON
// values or status records. Requests pass through private_server_request, which builds a
// LoopbackApi from the endpoint; private_server_status_request adds the strict status read, and
// fetch_home_server_status adds a fallback, so it returns a status even when the service does not
// answer. The fallback takes the public key from a file in the shared data folder, the same folder
// that holds the token.
constexpr size_t kMaxSharedFileBytes = 64 * 1024;

// Unlike the VPN's, a service that could not be reached gives the transport's text, and transport
// failures only their outer message, as its callers have always been shown.
LoopbackApi private_server_api(const PrivateServerEndpoint& endpoint) {
  return {.base_url = endpoint.base_url,
          .shared_data_dir = endpoint.shared_data_dir,
          .token_file = home_server_contract::kTokenFile,
          .token_header = home_server_contract::kTokenHeader,
          .unavailable_text = kServiceNotRunning,
          .failed_text = "home server request failed",
          .listener_owner = endpoint.service_owner};
}

}  // namespace

PrivateServerEndpoint default_private_server_endpoint(const platform::EnvLookup& env) {
  PrivateServerEndpoint endpoint;
  // Only the folder depends on the environment; address, timeout and owner keep the defaults of
  // PrivateServerEndpoint.
  endpoint.shared_data_dir = platform::program_data_dir(env) / shared_data_contract::kFolderName;
  return endpoint;
}

Result<std::string> read_private_server_token(const PrivateServerEndpoint& endpoint) {
  return read_loopback_token(endpoint.shared_data_dir, home_server_contract::kTokenFile, kServiceNotRunning);
}

std::optional<std::string> read_home_server_public_key_file(const PrivateServerEndpoint& endpoint) {
  // With an empty folder the joined path would be relative and read from the working directory.
  if (endpoint.shared_data_dir.empty()) return std::nullopt;
  // Never through a link in its place.
  auto text = read_small_file_no_follow(endpoint.shared_data_dir / home_server_contract::kPublicKeyFile,
                                        kMaxSharedFileBytes);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  // A file holding "abc" and a line break gives "abc"; one of white space alone gives no key.
  std::string key = to_lossy_utf8(trim_unicode_whitespace(*text));
  if (key.empty()) return std::nullopt;
  return key;
}

Result<nlohmann::json> private_server_request(const PrivateServerEndpoint& endpoint, std::string_view method,
                                              std::string_view path, const std::optional<std::string>& body) {
  return loopback_request(private_server_api(endpoint), method, path, body, endpoint.timeout);
}

Result<HomeServerStatus> private_server_status_request(const PrivateServerEndpoint& endpoint, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& body) {
  auto value = private_server_request(endpoint, method, path, body);
  if (!value.ok()) return std::move(value).error();
  // A 2xx reply that does not read as a status is an error here too, and so leads
  // fetch_home_server_status to the fallback.
  return read_home_server_status(*value);
}

HomeServerStatus fallback_home_server_status(const PrivateServerEndpoint& endpoint) {
  HomeServerStatus status;
  status.enabled = false;
  // The key file lets callers still name the server to the backend while the service is down.
  status.publicKey = read_home_server_public_key_file(endpoint);
  status.listenPort = home_server_contract::kHomeListenPort;
  status.tunnelState = "service_unavailable";
  status.peerCount = 0;
  return status;
}

HomeServerStatus fetch_home_server_status(const PrivateServerEndpoint& endpoint) {
  auto status = private_server_status_request(endpoint, "GET", "/status");
  if (status.ok()) return std::move(status).value();
  HomeServerStatus fallback = fallback_home_server_status(endpoint);
  auto problem = local_service_problem(endpoint.shared_data_dir / home_server_contract::kTokenFile, status.error(),
                                       kServiceNotRunning);
  // Set only on this path, since the service's own status is read without them.
  fallback.serviceProblem = std::move(problem.kind);
  fallback.serviceError = std::move(problem.detail);
  return fallback;
}

}  // namespace velmora::desktop::home_server
