// The home tunnel "VelmoraHome": its configuration text and protected file, the service manager
// steps that install, start, wait for, stop and delete its tunnel service, the tunnel-library check, and
// the tunnel role of the executable.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"
#include "private_server_service/src/peers/peer_store.h"
#include "service_common/src/sc_runner.h"

namespace velmora::private_server {

Result<service::ScOutput> run_sc_exe(const PrivateServerSettings& settings, const std::vector<std::string>& args,
                                     std::initializer_list<int> accepted);
service::TunnelServiceState query_home_tunnel_state(const PrivateServerSettings& settings);

// The texts callers see when the tunnel library is not beside the executable, as the system words them.
inline constexpr const char* kTunnelLibraryMissing = "required WireGuard file missing: ";
inline constexpr const char* kTunnelRuntimeMissing = "WireGuard runtime DLLs missing";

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
// Follows the tunnel process: while it is starting the wait goes on (its own steps are bounded);
// one that ends before it runs fails at once, one that never starts fails after 20 seconds.
Status wait_for_home_tunnel_running(const PrivateServerSettings& settings);
// The state once the tunnel is no longer starting or stopping.
service::TunnelServiceState settled_home_tunnel_state(const PrivateServerSettings& settings);
// Brings the running interface's peers to `peers` in place (`wg syncconf`): peers that stay keep
// their sessions and the tunnel is not restarted.
Status sync_home_tunnel_peers(const PrivateServerSettings& settings, const std::string& private_key,
                              const std::vector<Peer>& peers);
Status stop_home_tunnel_service(const PrivateServerSettings& settings);
Status delete_home_tunnel_service(const PrivateServerSettings& settings);

// The tunnel role: runs the tunnel library on the configuration until the tunnel ends.
Status run_home_tunnel_service(const PrivateServerSettings& settings, const std::string& config_path);

}  // namespace velmora::private_server
