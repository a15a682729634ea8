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

namespace velmora::testing {

namespace {
constexpr const char* kWireGuardSocketDir = "/run/wireguard";
}  // namespace

bool run_ip(std::vector<std::string> args) {
  ProcessRequest request;
  request.program = "ip";
  request.args = std::move(args);
  request.timeout = std::chrono::seconds(10);
  auto output = system_process_runner().run(request);
  return output.ok() && output->success();
}

NetworkNamespace::NetworkNamespace(const std::string& prefix)
    : name_(prefix + "-" + std::to_string(::getpid())) {
  ok_ = run_ip({"netns", "add", name_}) && run_ip({"-n", name_, "link", "set", "lo", "up"});
}

NetworkNamespace::~NetworkNamespace() { run_ip({"netns", "del", name_}); }

bool enter_namespace(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

pid_t spawn_in_namespace(const std::string& ns, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"ip", "netns", "exec", ns, program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The mount point; wireguard-go would make the same folder itself.
  ::mkdir(kWireGuardSocketDir, 0755);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only system calls from here on: the parent has threads.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", kWireGuardSocketDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    ::_exit(126);
  ::execvp("ip", argv.data());
  ::_exit(127);
}

int run_to_exit_in_namespace(const std::string& ns, const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = spawn_in_namespace(ns, program, args);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::optional<int> run_service_with_port_taken(const std::string& prefix, const std::string& program, uint16_t port) {
  if (::geteuid() != 0) return std::nullopt;
  NetworkNamespace ns(prefix);
  if (!ns.ok()) return std::nullopt;
  int taken = in_namespace(ns.name(), [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  });
  if (taken < 0) return -1;
  int code = run_to_exit_in_namespace(ns.name(), program, {"--run-service"});
  ::close(taken);
  kill_processes_in(ns.name());
  return code;
}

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
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string pid = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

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
