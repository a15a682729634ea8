// Network namespaces made by a test (and deleted with it), and a process runner that runs every
// program inside one of them, so tools that touch the network see only the test's own links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process_runner.h"
#include "tests/support/loopback_client.h"

namespace velmora::testing {

// Runs `ip` with these arguments; true when it exits with 0.
bool run_ip(std::vector<std::string> args);

class NetworkNamespace {
 public:
  // Adds the namespace "<prefix>-<pid>" with its loopback up; ok() tells whether that worked
  // (it needs the right to make namespaces).
  explicit NetworkNamespace(const std::string& prefix);
  // Deletes the namespace and with it every link inside.
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread (only it) into the namespace; sockets it opens from then on live there.
bool enter_namespace(const std::string& ns);

// Runs `work` on a thread of its own inside the namespace and gives its result. A thread that
// cannot enter throws, so the work never runs outside the namespace.
template <class F>
auto in_namespace(const std::string& ns, F&& work) {
  return std::async(std::launch::async, [&] {
           if (!enter_namespace(ns)) throw std::runtime_error("cannot enter network namespace " + ns);
           return work();
         })
      .get();
}

// Starts `ip netns exec <ns> <program> <args…>` with this process's environment and gives its pid
// (the program's own once `ip` has entered the namespace), or -1 when it cannot be started.
// wireguard-go keeps its control sockets in /run/wireguard whatever the network namespace, so the
// program gets a private, empty one: tests running at once may each bring up an interface of the
// same name. Tools that must reach those sockets run through `nsenter_args`.
pid_t spawn_in_namespace(const std::string& ns, const std::string& program, const std::vector<std::string>& args);

// As above, with `listener` handed over as a service manager hands a socket over: as descriptor 3,
// with LISTEN_FDS=1 and LISTEN_PID naming the program's process.
pid_t spawn_in_namespace_with_listener(const std::string& ns, const std::string& program,
                                       const std::vector<std::string>& args, int listener);

// Runs the program inside the namespace as above and waits for it; its exit code, or -1 when it
// could not be started or was killed.
int run_to_exit_in_namespace(const std::string& ns, const std::string& program, const std::vector<std::string>& args);

// Runs `<program> --run-service` in a namespace of its own whose 127.0.0.1:`port` another socket
// already holds, and gives its exit code; none when no namespace can be made (not root).
std::optional<int> run_service_with_port_taken(const std::string& prefix, const std::string& program, uint16_t port);

// What a service program did with a listener handed over as systemd hands over a socket-activated
// unit's socket.
struct HandedOverRun {
  bool served = false;      // answered GET /status with its token on the handed-over socket
  RawReply status;          // the last answer to it
  int exit_code = -1;       // after SIGTERM; -1 when it ended before, was killed or did not start
};

// Runs `<program> --run-service` in a namespace of its own whose 127.0.0.1:`own_port` another socket
// holds, handing it a listener made there on a free port, and asks its /status there with the token
// it wrote to `token_file` until it answers 200 or ends; then stops it with SIGTERM. None when no
// namespace can be made (not root).
std::optional<HandedOverRun> run_service_with_handed_over_listener(const std::string& prefix, const std::string& program,
                                                                   uint16_t own_port,
                                                                   const std::filesystem::path& token_file,
                                                                   const std::string& token_header);

// `nsenter` arguments that run a program in the mount and network namespaces of `pid`.
std::vector<std::string> nsenter_args(pid_t pid, std::vector<std::string> command);

// Kills (SIGKILL) every process that runs inside the namespace, e.g. before it is deleted.
void kill_processes_in(const std::string& ns);

// Runs each program as `ip netns exec <namespace> <program> <args…>`.
class NamespaceProcessRunner : public ProcessRunner {
 public:
  explicit NamespaceProcessRunner(std::string ns) : ns_(std::move(ns)) {}
  Result<ProcessOutput> run(const ProcessRequest& request) override;
  Status spawn_detached(const ProcessRequest& request) override;

 private:
  ProcessRequest wrap(const ProcessRequest& request) const;
  std::string ns_;
};

}  // namespace velmora::testing
