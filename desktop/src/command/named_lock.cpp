// The fatal stop of the desktop program: a message on standard error and status 101.
#include "desktop/src/command/named_lock.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::desktop {

void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace velmora::desktop
