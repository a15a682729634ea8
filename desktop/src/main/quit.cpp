// The quit routine and the ways a quit request reaches it.
#include "desktop/src/main/quit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <exception>
#include <thread>

#include "base/thread_pool.h"
#include "core/src/backend/sync_time_limits.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/drive/provider_commands.h"

namespace velmora::desktop {

void quit_desktop_app(platform::Shell& app, std::string_view log_target, const TunnelDisconnect& disconnect) {
  (void)core::append_error_report("INFO", log_target, "Quitting desktop app");
  // The drive's work under way stops first, so the quit's last write to the store waits for no cycle.
  if (auto runtime = app.state<AppRuntime>(); runtime && runtime->core) core::stop_drive_work(*runtime->core);
  // And the drive folder's refresh, which would otherwise go on until the disconnect after the loop.
  if (auto drive = app.state<DriveProviderState>()) stop_drive_provider_work(*drive);
  VpnState vpn;
  if (auto client = app.state<VpnClientState>()) vpn = client->vpn.get();
  if (disconnect) {
    if (auto done = shared_thread_pool().submit([&disconnect, vpn] { return disconnect(vpn); }); done.ok()) {
      try {
        (void)done->get();
      } catch (const std::exception&) {
      }
    }
  }
  app.exit(0);
}

void route_quit_requests(platform::Shell& app, TunnelDisconnect disconnect) {
  app.set_quit_request_handler([disconnect = std::move(disconnect)](platform::Shell& running) {
    quit_desktop_app(running, kQuitRequestTarget, disconnect);
  });
}

namespace {

// Written by the signal handler (the one thing it does), read by the watcher thread.
int quit_pipe_write = -1;
int quit_pipe_read = -1;

void on_quit_signal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  if (quit_pipe_write >= 0) (void)!::write(quit_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  quit_pipe_read = fds[0];
  quit_pipe_write = fds[1];
  (void)::fcntl(quit_pipe_write, F_SETFL, O_NONBLOCK);
  // A handler rather than a blocked mask: threads that libraries start before main would otherwise
  // still take the signal's default action.
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void QuitSignals::start(platform::Shell& app, TunnelDisconnect disconnect) {
  if (quit_pipe_read < 0) return;
  // Lives as long as the program; the process ends with the quit it asks for.
  std::thread([&app, disconnect = std::move(disconnect)] {
    for (;;) {
      char byte = 0;
      ssize_t n = ::read(quit_pipe_read, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      app.run_on_main_thread([&app, disconnect] { quit_desktop_app(app, kQuitRequestTarget, disconnect); });
    }
  }).detach();
}

}  // namespace velmora::desktop
