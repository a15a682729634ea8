// Namespaces through the `ip` tool, always with an argument vector.
#include "tests/support/network_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include "tests/support/process_wait.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {

namespace {
// Makes short-lived network namespaces with the `ip` tool and runs programs in them, so their
// ports and interfaces stay apart from the host's. The spawning functions share one fork-and-exec
// path, which also gives the child a mount namespace with its own empty socket folder. The two
// run_service functions build on this: they create a namespace, open listeners in it, run the
// program and kill what is left before the namespace is deleted. They return nullopt without root
// or when the namespace cannot be set up.
constexpr const char* kWireGuardSocketDir = "/run/wireguard";
}  // namespace

// False both when `ip` could not be run and when it ended with an error, so callers need just one
// check.
bool run_ip(std::vector<std::string> args) {
  ProcessRequest request;
  request.program = "ip";
  request.args = std::move(args);
  request.timeout = std::chrono::seconds(10);
  auto output = system_process_runner().run(request);
  return output.ok() && output->success();
}

// The pid keeps test processes running side by side apart: prefix "svc" in process 4242 gives
// "svc-4242". Two objects alive in one process need different prefixes.
NetworkNamespace::NetworkNamespace(const std::string& prefix)
    : name_(prefix + "-" + std::to_string(::getpid())) {
  ok_ = run_ip({"netns", "add", name_}) && run_ip({"-n", name_, "link", "set", "lo", "up"});
}

// Runs even when ok() is false, which removes a namespace that was added but whose loopback did
// not come up.
NetworkNamespace::~NetworkNamespace() { run_ip({"netns", "del", name_}); }

// setns moves only the calling thread, and the thread stays there after the return.
bool enter_namespace(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

namespace {

// `listener` below 0: nothing handed over.
pid_t spawn_in_namespace_handing(const std::string& ns, const std::string& program,
                                 const std::vector<std::string>& args, int listener) {
  std::vector<std::string> words = {"ip", "netns", "exec", ns, program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not change before the exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The environment is made before the fork; the child writes only its own pid into its room.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    // Drops socket-activation variables the test process may itself have been started with; the
    // program could otherwise take them as meant for it.
    if (!text.starts_with("LISTEN_PID=") && !text.starts_with("LISTEN_FDS=") && !text.starts_with("LISTEN_FDNAMES="))
      environment.emplace_back(text);
  }
  if (listener >= 0) {
    environment.emplace_back("LISTEN_FDS=1");
    // The child's pid is unknown before the fork, so zero bytes hold its place: enough for the
    // digits of a pid and the NUL that ends the string.
    environment.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Relies on LISTEN_PID being the last entry, and on `environment` staying unchanged from here
  // on.
  char* pid_room = listener >= 0 ? environment.back().data() + std::strlen("LISTEN_PID=") : nullptr;
  // The mount point; wireguard-go would make the same folder itself.
  ::mkdir(kWireGuardSocketDir, 0755);
  pid_t pid = ::fork();
  // The parent leaves here, also with -1 when the fork failed; the child carries on below and
  // never returns.
  if (pid != 0) return pid;
  // Only system calls from here on: the parent has threads.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", kWireGuardSocketDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    ::_exit(126);
  if (listener >= 0) {
    // `ip netns exec` runs the program in its own place, so this pid is the program's.
    char digits[20];
    int count = 0;
    // Digits come out last first, so pid 4071 is stored as 1, 7, 0, 4 and the next loop turns it
    // round. This avoids library formatting, which could take a lock that another thread held at
    // the fork.
    for (pid_t rest = ::getpid(); rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    for (int i = 0; i < count; ++i) pid_room[i] = digits[count - 1 - i];
    // dup2 onto itself would keep close-on-exec.
    if (listener == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listener, 3) != 3) ::_exit(125);
    ::execvpe("ip", argv.data(), envp.data());
  } else {
    ::execvp("ip", argv.data());
  }
  ::_exit(127);
}

}  // namespace

pid_t spawn_in_namespace(const std::string& ns, const std::string& program, const std::vector<std::string>& args) {
  return spawn_in_namespace_handing(ns, program, args, -1);
}

pid_t spawn_in_namespace_with_listener(const std::string& ns, const std::string& program,
                                       const std::vector<std::string>& args, int listener) {
  return spawn_in_namespace_handing(ns, program, args, listener);
}

// Gives -1 when the fork fails or a signal ends the process. The wait has no time limit, so the
// program has to end by itself. Set-up failures in the child appear as exit codes: 126 for the
// mounts, 127 when `ip` cannot be executed.
int run_to_exit_in_namespace(const std::string& ns, const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = spawn_in_namespace(ns, program, args);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

// A listener on 127.0.0.1:`port` (0: a free one) of the calling thread's namespace; -1 on failure.
int loopback_listener(uint16_t port) {
  // Close-on-exec keeps the listener out of spawned programs unless it is handed over as
  // descriptor 3.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Returns 0 on failure, which is never the port of a bound TCP socket.
uint16_t bound_port(int fd) {
  struct sockaddr_in address {};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

std::optional<int> run_service_with_port_taken(const std::string& prefix, const std::string& program, uint16_t port) {
  if (::geteuid() != 0) return std::nullopt;
  NetworkNamespace ns(prefix);
  if (!ns.ok()) return std::nullopt;
  // A socket belongs to the namespace it was created in, so it holds the port there whichever
  // thread keeps the descriptor. It has to stay open until the program has ended.
  int taken = in_namespace(ns.name(), [port] { return loopback_listener(port); });
  if (taken < 0) return -1;
  int code = run_to_exit_in_namespace(ns.name(), program, {"--run-service"});
  ::close(taken);
  kill_processes_in(ns.name());
  return code;
}

std::optional<HandedOverRun> run_service_with_handed_over_listener(const std::string& prefix, const std::string& program,
                                                                   uint16_t own_port,
                                                                   const std::filesystem::path& token_file,
                                                                   const std::string& token_header) {
  if (::geteuid() != 0) return std::nullopt;
  NetworkNamespace ns(prefix);
  if (!ns.ok()) return std::nullopt;
  HandedOverRun run;
  // With its own port taken, a program that ignored the handed-over socket would end at once.
  auto [taken, handed] = in_namespace(ns.name(), [own_port] { return std::pair(loopback_listener(own_port), loopback_listener(0)); });
  // Port 0 marks a listener that could not be made; the program is then not started and `run` goes
  // back with its initial values.
  uint16_t port = handed >= 0 ? bound_port(handed) : 0;
  pid_t pid = taken >= 0 && port != 0 ? spawn_in_namespace_with_listener(ns.name(), program, {"--run-service"}, handed) : -1;
  // The child got its own copy at the fork. With this one closed, the test no longer keeps the
  // listening socket alive after the program has gone.
  if (handed >= 0) ::close(handed);
  if (pid > 0) {
    run.served = wait_while_running(pid, [&] {
      // An empty token means the program has not written its file yet, so no request is sent in
      // that round.
      std::string token = read_file(token_file);
      if (token.empty()) return false;
      // Each try overwrites the last reply, so after a failed wait run.status shows what the final
      // request got.
      run.status = in_namespace(ns.name(), [&] {
        return send_raw_request(port, make_request("GET", "/status", {token_header + ": " + token}));
      });
      return run.status.status == 200;
    });
    ::kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child; exit_code is set only for a normal exit, so a program that SIGTERM kills
    // outright leaves it as it was.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  if (taken >= 0) ::close(taken);
  kill_processes_in(ns.name());
  return run;
}

// Entering the mount namespace matters as well as the network one, since a spawned program's
// socket folder is visible only there. Pid 4242 with {"wg", "show"} gives --target 4242 --mount
// --net wg show.
std::vector<std::string> nsenter_args(pid_t pid, std::vector<std::string> command) {
  std::vector<std::string> args = {"--target", std::to_string(pid), "--mount", "--net"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

void kill_processes_in(const std::string& ns) {
  ProcessRequest request;
  request.program = "ip";
  request.args = {"netns", "pids", ns};
  request.timeout = std::chrono::seconds(10);
  auto output = system_process_runner().run(request);
  if (!output.ok()) return;
  const std::string& text = output->stdout_bytes;
  // Reads one pid per line: "812\n907\n" yields 812 and 907, then `at` reaches the end of the
  // text. A last line without a newline is handled too.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string pid = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The digits check skips lines that std::stoi would throw on, and keeps out a minus sign,
    // which would make kill address a process group.
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

// Copies the whole request first, so settings such as the timeout carry over and only the command
// changes: `wg show` in namespace "svc-4242" becomes `ip netns exec svc-4242 wg show`.
ProcessRequest NamespaceProcessRunner::wrap(const ProcessRequest& request) const {
  ProcessRequest wrapped = request;
  wrapped.program = "ip";
  wrapped.args = {"netns", "exec", ns_, request.program};
  wrapped.args.insert(wrapped.args.end(), request.args.begin(), request.args.end());
  return wrapped;
}

Result<ProcessOutput> NamespaceProcessRunner::run(const ProcessRequest& request) {
  return system_process_runner().run(wrap(request));
}

Status NamespaceProcessRunner::spawn_detached(const ProcessRequest& request) {
  return system_process_runner().spawn_detached(wrap(request));
}

}  // namespace velmora::testing
