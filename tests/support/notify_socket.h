// A service manager's notification socket for tests: bound at a path of the test's own and named
// in NOTIFY_SOCKET for as long as it lives, so a tunnel or service started meanwhile reports to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), env_("NOTIFY_SOCKET", path.c_str()) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }

  // Waits for "READY=1", looking every 100 ms whether `gave_up` says the sender is gone.
  bool wait_ready(const std::function<bool()>& gave_up) {
    while (!gave_up()) {
      struct pollfd waiting {fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      char message[256];
      ssize_t n = ::recv(fd_, message, sizeof message, 0);
      if (n > 0 && std::string_view(message, static_cast<size_t>(n)).starts_with("READY=1")) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool bound_ = false;
  ScopedEnv env_;
};

}  // namespace velmora::testing
