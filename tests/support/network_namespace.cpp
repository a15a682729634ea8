// Namespaces through the `ip` tool, always with an argument vector.
#include "tests/support/network_namespace.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace velmora::testing {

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
