// The Linux service host: foreground run, signals as the STOP control, systemd notifications,
// and the polling accept loop both services serve their APIs with.
#include "service_common/src/service_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/os_error.h"

namespace velmora::service {

void StopChannel::send() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  signal_.notify_all();
}

bool StopChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

bool StopChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return signal_.wait_for(lock, limit, [&] { return pending_ > 0; });
}

uint32_t on_service_control(uint32_t control, StopChannel& channel) {
  switch (control) {
    case kControlStop:
      channel.send();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

Status notify_service_manager(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (!socket_path || !*socket_path) return {};
  std::string path = socket_path;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error("notify socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  else length += 1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<struct sockaddr*>(&address), length);
  int error = errno;
  ::close(fd);
  if (sent < 0) return os_error(error);
  return {};
}

Status report_service_status(ServiceState state, int exit_code) {
  if (state == ServiceState::running) return notify_service_manager("READY=1\nSTATUS=running");
  return notify_service_manager("STOPPING=1\nSTATUS=stopped\nEXIT_STATUS=" + std::to_string(exit_code));
}

Result<int> start_service_dispatcher(std::string_view service_name, const ServiceMain& service_main) {
  if (service_name.find('\0') != std::string_view::npos) return Error("service name");
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  // Blocked before the main's thread starts, so every thread inherits the mask and only this
  // thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  StopChannel channel;
  std::atomic<bool> done{false};
  int exit_code = 0;
  std::thread main_thread([&] {
    exit_code = service_main(channel);
    done = true;
  });
  struct timespec poll_interval {0, 100 * 1000 * 1000};
  while (!done) {
    int signal = sigtimedwait(&stop_signals, nullptr, &poll_interval);
    if (signal == SIGTERM || signal == SIGINT) on_service_control(kControlStop, channel);
  }
  main_thread.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return exit_code;
}

Result<int> bind_loopback_listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    int error = errno;
    ::close(fd);
    return os_error(error);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    return os_error(error);
  }
  return fd;
}

uint16_t listener_port(int listen_fd) {
  struct sockaddr_in address {};
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Status run_accept_loop(int listen_fd, StopChannel& stop, std::function<void(int fd)> serve, size_t max_connections) {
  auto active = std::make_shared<std::atomic<size_t>>(0);
  auto shared_serve = std::make_shared<std::function<void(int)>>(std::move(serve));
  for (;;) {
    if (stop.try_receive()) return {};
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // Waiting on the listener rather than sleeping: a connection is taken at once, a stop
        // is seen within 100 ms.
        struct pollfd waiting {listen_fd, POLLIN, 0};
        ::poll(&waiting, 1, 100);
        continue;
      }
      return os_error(errno);
    }
    if (active->load() >= max_connections) {
      ::close(fd);
      continue;
    }
    ++*active;
    try {
      std::thread([fd, active, shared_serve] {
        (*shared_serve)(fd);
        --*active;
      }).detach();
    } catch (...) {
      // The system refused a thread: this one connection is dropped, the service goes on.
      --*active;
      ::close(fd);
    }
  }
}

Result<std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(os_error_text(ec.value()));
  return path.string();
}

}  // namespace velmora::service
