// Restart by exec of /proc/self/exe: the pid, and so the single-instance lock's owner, stay the same.
#include "platform/process_restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.h"

namespace velmora::platform {

int restart_current_process(std::vector<std::string> argv) {
  std::fflush(nullptr);
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  ::execv("/proc/self/exe", pointers.data());
  std::fprintf(stderr, "restart failed: %s\n", os_error_text(errno).c_str());
  return 101;
}

}  // namespace velmora::platform
