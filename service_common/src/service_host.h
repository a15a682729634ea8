// Running a program as a service: the stop channel, the control handler (SIGTERM and SIGINT are
// STOP), status reports to the service manager through NOTIFY_SOCKET, and the loopback listener
// with its event-driven reading stage that hands complete requests to worker threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service_common/src/request_reader.h"

namespace velmora::service {

// Control codes and answers, numbered as the service manager numbers them.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 15;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// Unbounded channel of empty stop messages with one receiver.
class StopChannel {
 public:
  void send();
  // True when a message was waiting (it is taken); never blocks.
  bool try_receive();
  // Waits up to `limit` for a message without taking it; true when one is there.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  size_t pending_ = 0;
};

// The control handler: STOP sends one stop message; INTERROGATE answers NO_ERROR; everything
// else answers ERROR_CALL_NOT_IMPLEMENTED and does nothing.
uint32_t on_service_control(uint32_t control, StopChannel& channel);

// Tells the service manager (systemd, or velmora-sc's supervisor) about a state change through
// NOTIFY_SOCKET: "READY=1" for RUNNING, "STOPPING=1" for STOPPED. Nothing when it is unset.
enum class ServiceState { running, stopped };
Status report_service_status(ServiceState state, int exit_code = 0);

// Sends one notification datagram to NOTIFY_SOCKET ("@name" is an abstract socket).
Status notify_service_manager(std::string_view message);

// The service main: runs until the stop channel says stop; returns the process exit code.
using ServiceMain = std::function<int(StopChannel& stop)>;

// Runs the service in the foreground: the main runs on a thread of its own while this thread
// turns SIGTERM and SIGINT into STOP. Returns the main's exit code once it has returned. A name
// holding a NUL is refused with "service name".
Result<int> start_service_dispatcher(std::string_view service_name, const ServiceMain& service_main);

// A TCP listener on 127.0.0.1 (IPv4 loopback only, backlog 1024) in non-blocking mode, with
// SO_REUSEADDR so a restart binds at once beside the TIME-WAIT of earlier connections; port 0
// takes a free one. The error is the system's text.
Result<int> bind_loopback_listener(uint16_t port);
uint16_t listener_port(int listen_fd);

// The listener a service manager handed over by socket activation (LISTEN_PID names this process,
// LISTEN_FDS counts the sockets from descriptor 3), so the port stays taken while the service
// restarts: none when nothing was handed over. It must be one TCP listener on 127.0.0.1 and is
// made non-blocking and close-on-exec. The variables are removed either way, so no program the
// service starts takes them for its own.
Result<std::optional<int>> take_handed_over_listener();
// The same on given values: `first_fd` is where the handed-over descriptors begin.
Result<std::optional<int>> handed_over_listener(const char* listen_pid, const char* listen_fds, pid_t self,
                                                int first_fd);

// Limits of the listener's reading stage. Connections whose request is still coming are read
// together by one thread; when one of the limits is reached the oldest of them is closed, those
// whose head is still unfinished first, so a new connection always gets its turn however many
// others are held open.
struct ListenerLimits {
  size_t max_reading = 4096;                // connections whose request is not complete yet
  // Bytes held for them: room for 64 requests at once with the largest body and their heads.
  size_t max_buffered = size_t{72} << 20;
  // Of those, bytes of heads not finished yet: an honest head comes whole in its first read.
  size_t max_head_buffered = size_t{16} << 20;
  size_t max_workers = 64;                  // threads serving complete requests
};

// Serves the listener until a stop message arrives (seen within about 100 ms) or accept fails
// otherwise. Every connection is read without blocking, under `reader`'s caps and its deadline
// for the whole request; a connection that fails, closes early or misses the deadline is closed
// without a reply. A finished head is first shown to `check` before any of its body is read:
// reply bytes from it are sent and the connection closed, its body never read. A complete request
// is then offered to `quick` on the reading thread: a request whose answer needs no wait gets its
// reply bytes from it and is answered and closed there, without a thread hand-off. Any other goes,
// with its connection in blocking mode (sends limited to the request deadline), to `serve` on one
// of the worker threads, which owns the connection from then on.
using RequestHandler = std::function<void(int fd, HttpRequest request)>;
// Must never wait (no network, no child process, no lock held across either); none leaves the
// request to `serve`.
using QuickReply = std::function<std::optional<std::string>(const HttpRequest& request)>;
// Runs on the reading thread like `QuickReply`; none lets the request go on.
using HeadCheck = std::function<std::optional<std::string>(const RequestHead& head)>;
Status run_request_loop(int listen_fd, StopChannel& stop, const RequestReaderSettings& reader, RequestHandler serve,
                        const ListenerLimits& limits = {}, QuickReply quick = {}, HeadCheck check = {});

// The running executable's full path (/proc/self/exe).
Result<std::string> current_executable_path();

}  // namespace velmora::service
