// Network namespaces made by a test (and deleted with it), and a process runner that runs every
// program inside one of them, so tools that touch the network see only the test's own links.
#pragma once

#include <string>
#include <vector>

#include "base/process_runner.h"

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
