// Child processes started from a program and an argument vector (never through a shell): run to
// completion with captured output, or started detached. Behind an interface so tests can record
// what would run instead of running it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora {

struct ProcessRequest {
  // A path, or a bare name looked up on PATH (the PATH given in `env` when there is one).
  std::string program;
  std::vector<std::string> args;  // after the program name
  // Bytes for standard input; without them standard input is the null device.
  std::optional<std::string> stdin_bytes;
  // Variables set on top of the inherited environment (replacing inherited ones of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // Kill the child (and what it started in its process group) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // The child's working folder; without it the child inherits ours. A bare program name is still
  // looked up on PATH as given, never relative to this folder.
  std::optional<std::string> working_dir;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // absent when a signal ended the child
  int signal = 0;                // the signal that ended it, or 0
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end. Fails with "program not found" when a bare name is not on PATH,
  // the system's text when the start fails otherwise, and "timed out after <N> ms" when the
  // time-out passed (the child is killed first). A non-zero exit is a successful run.
  virtual Result<ProcessOutput> run(const ProcessRequest& request) = 0;
  // Starts the program with the standard handles of this process and does not wait for it; it
  // is reaped when it ends. stdin_bytes and timeout are not used. Start failures as for run().
  virtual Status spawn_detached(const ProcessRequest& request) = 0;
};

// Starts real processes.
ProcessRunner& system_process_runner();

// Where a bare program name is found on PATH, as the system runner looks it up; fails with
// "program not found".
Result<std::string> find_program(const std::string& name);

// The runner in use: the system one unless a test installed another.
ProcessRunner& process_runner();

// Installs a runner for the life of the object and restores the previous one.
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner* runner);
  ~ScopedProcessRunner();
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  ProcessRunner* previous_;
};

}  // namespace velmora
