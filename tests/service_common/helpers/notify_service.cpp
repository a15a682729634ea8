// A stand-in service for velmora-sc's tests: reports READY=1 (unless started with "--silent"),
// then waits for SIGTERM and reports STOPPING=1 before it ends.
#include <signal.h>

#include <cstring>

#include "service_common/src/service_host.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  bool silent = argc > 1 && std::strcmp(argv[1], "--silent") == 0;
  if (!silent) (void)velmora::service::notify_service_manager("READY=1");
  int signal = 0;
  sigwait(&stop, &signal);
  (void)velmora::service::notify_service_manager("STOPPING=1");
  return 0;
}
