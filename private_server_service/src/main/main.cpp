// Entry of velmora_private_server_service: the home server service, or the home tunnel itself.
#include <string>
#include <vector>

#include "private_server_service/src/main/private_server_service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velmora::private_server::private_server_main(args, velmora::private_server::default_private_server_settings());
}
