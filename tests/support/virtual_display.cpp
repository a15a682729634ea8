// Xvfb and openbox as child processes of the test program, tied to its life.
#include "tests/support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "base/process_runner.h"

namespace velmora::testing {
namespace {

// Starts a program that dies with the test process; -1 when it cannot start. Everything the child
// needs is prepared before the fork, since other threads may hold locks the child would need.
int start_child(const std::vector<std::string>& argv, int keep_fd = -1) {
  // The pointers borrow the strings in `argv`, which outlive the fork and the exec; execvp needs
  // the closing null to find the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool quiet = std::getenv("VELMORA_SHOW_X_LOGS") == nullptr;
  pid_t pid = ::fork();
  // The parent leaves here with the pid, or with -1 when fork failed. A program that cannot be
  // executed still yields a pid and exits with 127 afterwards, so callers wait for a sign that it
  // is up.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (quiet) ::dup2(null, 2);
  }
  // Drops descriptors inherited from the test process, such as the read end of the callers' pipe.
  // `keep_fd` stays open under the same number, because the child is told that number on its
  // command line.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Asks politely for about 2 s (100 tries, 20 ms apart), then kills and reaps. The guard matters:
// kill with 0 or -1 would signal a whole group of processes instead of one child.
void stop_child(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The first line a child writes to `fd`, or "" when none comes within the limit.
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Reads a byte at a time against one deadline for the whole line, so a child that trickles
  // output cannot extend the wait. End of file also gives "", which is how an early exit of the
  // child is noticed.
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

Result<VirtualDisplay*> VirtualDisplay::shared() {
  static std::mutex mutex;
  static std::unique_ptr<VirtualDisplay> display;
  static std::optional<Error> failure;
  // Held through the whole start, so a second caller waits for the first one's display instead of
  // starting another.
  std::lock_guard lock(mutex);
  if (display) return display.get();
  // A failed start is remembered: later tests fail at once rather than each waiting out the limit
  // again.
  if (failure) return *failure;
  auto fresh = std::unique_ptr<VirtualDisplay>(new VirtualDisplay());
  Status started = fresh->start();
  if (!started.ok()) {
    failure = started.error();
    return *failure;
  }
  display = std::move(fresh);
  return display.get();
}

Status VirtualDisplay::start() {
  int fds[2];
  if (::pipe(fds) != 0) return os_error(errno).context("make a pipe for Xvfb");
  // Xvfb writes the number it chose to the pipe. The parent closes its own write end before
  // reading, otherwise Xvfb's death would not show as end of file.
  server_pid_ = start_child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp", "-noreset"},
                            fds[1]);
  ::close(fds[1]);
  const std::string number = read_line(fds[0], kLoadedStartLimit);
  ::close(fds[0]);
  if (number.empty())
    return Error("Xvfb did not name its display within " + std::to_string(kLoadedStartLimit.count()) +
                 " s (is the xvfb package installed?)");
  // Xvfb writes the bare number, so "99" becomes ":99".
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // GTK's settings stay in memory: nothing lands in the user's ~/.cache/dconf.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);

  // openbox finds the server through DISPLAY, so it can start only after the variable is set
  // above.
  window_manager_pid_ = start_child({"openbox", "--sm-disable"});
  // A window manager sets this property on the root window once it runs; the text is searched
  // because xprop may succeed without finding it.
  const bool managed = poll_until([&] {
    auto out = tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
    return out.ok() && out->find("window id") != std::string::npos;
  });
  if (!managed) return Error("openbox did not start on " + name_ + " (is the openbox package installed?)");
  return {};
}

Status VirtualDisplay::start_tray_host() {
  if (tray_pid_ > 0) return {};
  tray_pid_ = start_child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                           "--SetDockType", "true", "--transparent", "false"});
  const bool up = poll_until([&] {
    auto owner = tool("xdotool", {"search", "--class", "trayer"});
    return owner.ok() && !owner->empty();
  });
  if (!up) return Error("trayer did not start on " + name_ + " (is the trayer package installed?)");
  return {};
}

Status VirtualDisplay::start_session_bus() {
  if (bus_pid_ > 0) return {};
  int fds[2];
  if (::pipe(fds) != 0) return os_error(errno).context("make a pipe for dbus-daemon");
  // With --nofork the daemon remains our direct child, so the stored pid is the one to stop.
  bus_pid_ = start_child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])},
                         fds[1]);
  ::close(fds[1]);
  const std::string address = read_line(fds[0], kLoadedStartLimit);
  ::close(fds[0]);
  if (address.empty())
    return Error("dbus-daemon did not give its address within " + std::to_string(kLoadedStartLimit.count()) +
                 " s (is the dbus-daemon package installed?)");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return {};
}

VirtualDisplay::~VirtualDisplay() {
  // Clients go before the X server they are connected to; pids still at -1 are skipped.
  stop_child(bus_pid_);
  stop_child(tray_pid_);
  stop_child(window_manager_pid_);
  stop_child(server_pid_);
}

Result<std::string> VirtualDisplay::tool(const std::string& program, const std::vector<std::string>& args) const {
  ProcessRequest request;
  request.program = program;
  request.args = args;
  request.env = {{"DISPLAY", name_}};
  // Bounds each probe, since a hung tool would keep poll_until from checking its own limit.
  request.timeout = std::chrono::seconds(20);
  auto output = VEL_TRY_CTX(system_process_runner().run(request), "run " + program);
  if (!output.success())
    return Error(program + " failed: " + output.stderr_bytes.substr(0, output.stderr_bytes.find('\n')));
  return output.stdout_bytes;
}

Status VirtualDisplay::screenshot(const std::filesystem::path& png) const {
  auto out = tool("import", {"-window", "root", png.string()});
  if (!out.ok()) return std::move(out).error();
  return {};
}

}  // namespace velmora::testing
