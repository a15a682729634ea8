// What the tunnel service is set up with: its port, the program it runs as the service manager,
// the executable whose tunnel role the VPN's tunnel service runs, and the account's data-protection
// key file. Tests replace each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "service_common/contracts/tunnel_contract.h"
#include "service_common/src/sc_runner.h"
#include "service_common/src/tunnel_library.h"

namespace velmora::tunnel {

inline constexpr const char* kTunnelName = "VelmoraTunnel";
inline constexpr const char* kTunnelServiceName = "WireGuardTunnel$VelmoraTunnel";
inline constexpr const char* kServiceName = "VelmoraPelgrun";
inline constexpr const char* kTunnelLibraryName = service::kTunnelLibraryFile;

struct TunnelSettings {
  uint16_t port = tunnel_contract::kPort;
  service::ScRunner sc;
  // Empty: the running executable.
  std::string executable_path;
  // The key the assignment and the tunnel configuration are protected with; empty: none, so
  // protecting fails.
  std::filesystem::path data_protection_key_file;
};

// The defaults: port 48739, velmora-sc beside the executable, and the account's key file as the
// environment names it now (read once, at start-up).
TunnelSettings default_tunnel_settings();

// The shared data folder and the service's files in it.
std::filesystem::path tunnel_data_dir();
std::filesystem::path token_file_path();
std::filesystem::path service_log_path();
std::filesystem::path assignment_file_path();

// Appends to "morvek-service.log"; the shorthands ignore failures as every caller does.
Status append_service_log(std::string_view level, std::string_view action, std::string_view message);
void log_tunnel_connected();
void log_service_error(std::string_view action, std::string_view message);

}  // namespace velmora::tunnel
