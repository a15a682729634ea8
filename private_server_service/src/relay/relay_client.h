// The relay client: one outgoing WebSocket connection to a relay that carries the WireGuard
// datagrams of remote devices, each remote device getting a UDP socket of its own on loopback so
// the home tunnel's WireGuard port sees it as a separate sender. Each connection runs on one thread
// with one event loop for both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace velmora::private_server {

struct RelayOptions {
  // Bounds resolving, the TCP connect, TLS and the WebSocket opening handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // From the moment the register message is sent, measured on the clock interface.
  std::chrono::milliseconds registration_timeout{10'000};
  std::chrono::milliseconds keepalive_interval{30'000};
  // How often the connection looks for idle clients.
  std::chrono::milliseconds idle_check_interval{500};
  // A remote client with no datagram either way for this long loses its socket (measured on the
  // clock interface).
  std::chrono::milliseconds client_idle_expiry{180'000};
  // Remote clients served at once per connection; packets of further new clients are dropped.
  size_t max_clients = 256;
};

// Connects to the relay at `address` (ws:// or wss://), registers the public key (and the token
// when given) and waits for the relay's port. On success the connection's threads run on and the
// result is the relay endpoint "<relay host>:<relay port>"; datagrams from the relay go to
// 127.0.0.1:<wireguard_port>. On failure nothing keeps running.
Result<std::string> connect_relay(const std::string& address, const std::string& public_key,
                                  const std::optional<std::string>& token, uint16_t wireguard_port);
Result<std::string> connect_relay(const std::string& address, const std::string& public_key,
                                  const std::optional<std::string>& token, uint16_t wireguard_port,
                                  const RelayOptions& options);

// Closes every relay connection and waits until all of their threads have ended; for disable.
void stop_relay_connections();

// Threads of relay connections alive at this moment: one per connection.
size_t live_relay_threads();

// Remote clients' sockets alive at this moment, in every connection.
size_t live_relay_clients();

}  // namespace velmora::private_server
