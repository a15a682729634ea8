// Runs the local backend on 127.0.0.1 (the main backend, the drive service with a small tree, VPN
// nodes and the home-server routes) so that a person can point the desktop program at it and try
// every surface. Stops on Ctrl-C or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/local_backend.h"

int main(int argc, char** argv) {
  std::string email = "dev@velmora.test";
  std::string password = "velmora-dev";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--email") == 0) email = argv[i + 1];
    else if (std::strcmp(argv[i], "--password") == 0) password = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--email ADDRESS] [--password TEXT]\n", argv[0]);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  velmora::testing::LocalBackend local(email, password);
  std::printf("Local Velmora backend on %s (drive service on %s)\n", local.backend.url().c_str(),
              local.drive.base_url().c_str());
  std::printf("  export KOSSAM_MAIN_BACKEND_BASE_URL=%s\n", local.backend.url().c_str());
  std::printf("  sign in as %s with the password %s\n", email.c_str(), password.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  std::printf("%zu requests served\n", local.backend.requests().size());
  return 0;
}
