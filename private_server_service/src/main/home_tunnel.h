// The home tunnel "VelmoraHome" over the shared tunnel cycle: its configuration text and protected
// file, the service manager steps with the home server's texts, the start wait that follows the
// tunnel process, the peer refresh of the running interface, and the tunnel role of the executable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"
#include "private_server_service/src/peers/peer_store.h"
#include "service_common/src/tunnel_cycle.h"

namespace velmora::private_server {

// The texts callers see when the tunnel library is not beside the executable, as the system words them.
inline constexpr const char* kTunnelLibraryMissing = "required WireGuard file missing: ";
inline constexpr const char* kTunnelRuntimeMissing = "WireGuard runtime DLLs missing";

// How the home tunnel words each step of its cycle.
inline constexpr service::TunnelTexts kHomeTunnelTexts{
    .resolve_executable = "resolve executable path",
    .no_executable_folder = "executable has no parent directory",
    .library_missing = kTunnelLibraryMissing,
    .create_config_folder = "create tunnel config directory",
    .protect_failed = "Windows could not protect the home server tunnel config.",
    .protect_config = "encrypt WireGuard config",
    .write_config = "write WireGuard config",
    .stop = "stop home server tunnel",
    .remove = "delete home server tunnel",
    .resolve_install_executable = "resolve private server executable path",
    .install = "install home server tunnel",
    .display_name = "Velmora Home Server",
    .set_sid = "set tunnel service SID",
    .description = nullptr,
    .set_description = nullptr,
    .start = "start home server tunnel",
    .tunnel = "home server tunnel",
    .wait_running = "home server tunnel failed to start",
    .resolve_role_executable = "resolve executable path",
    .tunnel_failed = "WireGuardTunnelService returned an error",
};

// The home tunnel's service. Its start wait follows the tunnel process: while it is starting the
// wait goes on (its own steps are bounded, 300 seconds at most); one that ends after it was seen
// starting fails at once, one that never starts fails after 20 seconds.
service::TunnelService home_tunnel(const PrivateServerSettings& settings);

service::TunnelServiceState query_home_tunnel_state(const PrivateServerSettings& settings);

// Fails with kTunnelLibraryMissing and the path when the tunnel library is not beside the executable.
Status check_tunnel_library(const PrivateServerSettings& settings);

// The interface section and one section per well-formed peer, lines ending in LF.
std::string home_tunnel_config_text(const std::string& private_key, const std::vector<Peer>& peers);
// Writes the text protected with the key in `protection_key_file`; the tunnel library opens it.
Result<std::filesystem::path> write_home_tunnel_config(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& protection_key_file,
                                                       const std::string& private_key, const std::vector<Peer>& peers);

Status install_home_tunnel_service(const PrivateServerSettings& settings, const std::filesystem::path& config_path);
Status start_home_tunnel_service(const PrivateServerSettings& settings);
Status wait_for_home_tunnel_running(const PrivateServerSettings& settings);
Status stop_home_tunnel_service(const PrivateServerSettings& settings);
Status delete_home_tunnel_service(const PrivateServerSettings& settings);

// Brings the running interface's peers to `peers` in place (`wg syncconf`): peers that stay keep
// their sessions and the tunnel is not restarted.
Status sync_home_tunnel_peers(const PrivateServerSettings& settings, const std::string& private_key,
                              const std::vector<Peer>& peers);
// Brings a running (or starting) home tunnel to the peer store: the configuration file is rewritten
// and the live interface's peers are changed in place, so the answer to a change is only sent once
// the tunnel holds it. A stopped or missing tunnel is left alone; an unknown state fails, as does
// every step, so the change's caller can report it.
Status refresh_home_tunnel_peers(const PrivateServerSettings& settings);

// The tunnel role: runs the tunnel library on the configuration until the tunnel ends.
Status run_home_tunnel_service(const PrivateServerSettings& settings, const std::string& config_path);

}  // namespace velmora::private_server
