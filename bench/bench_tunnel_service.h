// The tunnel service as the service benchmarks run it: a loopback port it picks, the built
// velmora-sc as its service manager front, and the folders and key of a test environment.
#pragma once

#include "tests/support/service_env.h"
#include "tunnel_service/src/tunnel_settings.h"

namespace velmora::bench {

inline tunnel::TunnelSettings bench_tunnel_settings(const testing::ServiceEnv& env) {
  tunnel::TunnelSettings settings;
  settings.port = 0;
  settings.sc = {VELMORA_SC_PROGRAM, "run Windows service control", false};
  settings.executable_path = (env.root() / "bin" / "velmora_pelgrun_service").string();
  settings.data_protection_key_file = env.env_key_file();
  return settings;
}

}  // namespace velmora::bench
