// Entry of velmora_private_server_service: the home server service, or the home tunnel itself.
#include <string>
#include <vector>

#include "private_server_service/src/main/private_server_service.h"
#include "private_server_service/src/main/service_parts.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto settings = velmora::private_server::default_private_server_settings();
  velmora::private_server::attach_service_parts(settings);
  return velmora::private_server::private_server_main(args, settings);
}
