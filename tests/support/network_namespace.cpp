// Namespaces through the `ip` tool, always with an argument vector.
#include "tests/support/network_namespace.h"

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
