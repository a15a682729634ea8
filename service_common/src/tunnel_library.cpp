// dlopen of the tunnel library by full path, never by a search, and its standard error passed on
// line by line while it runs.
#include "service_common/src/tunnel_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace velmora::service {
namespace {

constexpr std::string_view kLinePrefix = "tunnel: ";

// Standard error (descriptor 2) points into a pipe while this lives; a thread copies what comes
// to the descriptor it replaced and hands each whole line to the sink. Ending it puts descriptor 2
// back and passes on what is left.
class StandardErrorLines {
 public:
  explicit StandardErrorLines(const TunnelLogLine& sink) : sink_(sink) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    if (::pipe2(done_, O_CLOEXEC) != 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return;
    }
    std::fflush(stderr);
    original_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (original_ < 0 || ::dup2(pipe_fds[1], 2) < 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return;
    }
    ::close(pipe_fds[1]);
    read_end_ = pipe_fds[0];
    // The copying thread takes no signal: the tunnel's stop signals belong to the library's thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      copier_ = std::thread([this] { copy(); });
    } catch (...) {
      ::dup2(original_, 2);  // nobody would read the pipe
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  ~StandardErrorLines() {
    if (original_ >= 0) {
      std::fflush(stderr);
      ::dup2(original_, 2);
    }
    if (done_[1] >= 0) ::close(done_[1]);
    if (copier_.joinable()) copier_.join();
    for (int fd : {original_, read_end_, done_[0]})
      if (fd >= 0) ::close(fd);
  }

  StandardErrorLines(const StandardErrorLines&) = delete;
  StandardErrorLines& operator=(const StandardErrorLines&) = delete;

 private:
  void copy() {
    std::string pending;
    bool ending = false;
    for (;;) {
      struct pollfd waiting[2] = {{read_end_, POLLIN, 0}, {done_[0], POLLIN, 0}};
      // Once ended, only what is already in the pipe is passed on: a child that kept the pipe's
      // other end open must not hold the role.
      int ready = ::poll(waiting, ending ? 1 : 2, ending ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (!ending && (waiting[1].revents & (POLLIN | POLLHUP))) {
        ending = true;
        continue;
      }
      if (!(waiting[0].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)!::write(original_, chunk, static_cast<size_t>(n));
      pending.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        pass_on(std::string_view(pending).substr(0, end));
    }
    if (!pending.empty()) pass_on(pending);
  }

  void pass_on(std::string_view line) {
    if (line.starts_with(kLinePrefix)) line.remove_prefix(kLinePrefix.size());
    if (!line.empty()) sink_(line);
  }

  const TunnelLogLine& sink_;
  int original_ = -1;
  int read_end_ = -1;
  int done_[2] = {-1, -1};
  std::thread copier_;
};

}  // namespace

Status with_dll_load_context(Status load, const std::filesystem::path& library) {
  return std::move(load).context("load " + library.string());
}

Status run_tunnel_library(const std::filesystem::path& library, const std::string& config_path,
                          std::string_view failure_text, const TunnelLogLine& log_line) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return with_dll_load_context(Error(why ? why : "cannot load library"), library);
  }
  auto entry = reinterpret_cast<TunnelEntry>(::dlsym(handle, kTunnelEntryName));
  if (!entry) {
    const char* why = ::dlerror();
    ::dlclose(handle);
    return Error(why ? why : "symbol not found").context("load WireGuardTunnelService");
  }
  int ok = 0;
  if (log_line) {
    StandardErrorLines lines(log_line);
    ok = entry(config_path.c_str());
  } else {
    ok = entry(config_path.c_str());
  }
  ::dlclose(handle);
  if (!ok) return Error(std::string(failure_text));
  return {};
}

}  // namespace velmora::service
