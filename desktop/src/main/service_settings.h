// Where the program finds its two local services: the tunnel service's and the private server
// service's loopback addresses, and the shared data folder that holds their tokens. main reads them
// once and hands them to the managed states; nothing below reads the environment for them.
#pragma once

#include <optional>
#include <string>

#include "desktop/src/home_server/private_server_client.h"
#include "platform/known_folders.h"

namespace velmora::desktop {

inline constexpr const char* kTunnelServiceUrlSetting = "VELMORA_TUNNEL_SERVICE_URL";
inline constexpr const char* kPrivateServerUrlSetting = "VELMORA_PRIVATE_SERVER_URL";

struct ServiceSettings {
  std::string tunnel_service_url;
  home_server::PrivateServerEndpoint private_server;  // its URL and the shared data folder
};

// "http://127.0.0.1:<port>" (trailing "/" dropped) when `text` is one; none otherwise, so a service's
// token never goes anywhere but loopback.
std::optional<std::string> loopback_service_url(std::string text);

// VELMORA_TUNNEL_SERVICE_URL and VELMORA_PRIVATE_SERVER_URL when set to a loopback URL, else the
// fixed addresses; the shared data folder "VelmoraAI" under ProgramData (else /var/lib).
ServiceSettings read_service_settings(const platform::EnvLookup& env = platform::process_env);

}  // namespace velmora::desktop
