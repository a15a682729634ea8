// What a service executable does when it is started without a service switch.
#include "service_common/src/service_entry.h"

#include <cstdio>
#include <cstring>

namespace velmora::service {

int refuse_without_service_switch(int argc, char** argv, const char* service_name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--run-service") == 0 || std::strcmp(argv[i], "--run-tunnel") == 0) return -1;
  }
  std::printf("%s must be started by the service manager (--run-service).\n", service_name);
  return 1;
}

}  // namespace velmora::service
