// The private server service's routes on the desktop's loopback client (the token read before every
// request, one connection per request, replies turned into a value or one line of error text), and
// the status read that falls back to a fixed status when the service cannot answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "desktop/src/home_server/home_server_records.h"
#include "platform/known_folders.h"

namespace velmora::desktop::home_server {

inline constexpr const char* kServiceNotRunning = "Velmora home server service is not running";

// Where the service is and how long one exchange may take; tests point it at a loopback fake.
struct PrivateServerEndpoint {
  std::string base_url = home_server_contract::default_url();
  std::filesystem::path shared_data_dir;  // holds private-server-token and private-server-pubkey.txt
  std::chrono::milliseconds timeout{30'000};
  // The user whose listener may be sent the token: root, where the service runs; tests set their own.
  uid_t service_owner = 0;
};

// The service's shared data folder: "VelmoraAI" under the machine-wide program data folder.
PrivateServerEndpoint default_private_server_endpoint(const platform::EnvLookup& env = platform::process_env);

// The token file's text trimmed of white space, or kServiceNotRunning.
Result<std::string> read_private_server_token(const PrivateServerEndpoint& endpoint);
// The public-key file's trimmed text; none when it is missing, unreadable or blank.
std::optional<std::string> read_home_server_public_key_file(const PrivateServerEndpoint& endpoint);

// One request (`body` as JSON text); a 2xx reply's JSON value, or the error text (the error's message).
Result<nlohmann::json> private_server_request(const PrivateServerEndpoint& endpoint, std::string_view method,
                                              std::string_view path,
                                              const std::optional<std::string>& body = std::nullopt);
// The same, with the reply read as a status.
Result<HomeServerStatus> private_server_status_request(const PrivateServerEndpoint& endpoint, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& body = std::nullopt);

// The status the service reports, or the fallback status when it cannot deliver one.
HomeServerStatus fallback_home_server_status(const PrivateServerEndpoint& endpoint);
HomeServerStatus fetch_home_server_status(const PrivateServerEndpoint& endpoint);

}  // namespace velmora::desktop::home_server
