// Entry of velmora_pelgrun_service: the VPN's tunnel service, or the VPN tunnel itself.
#include <string>
#include <vector>

#include "tunnel_service/src/pelgrun_service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velmora::tunnel::pelgrun_service_main(args, velmora::tunnel::default_tunnel_settings());
}
