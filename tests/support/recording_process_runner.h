// A ProcessRunner for tests that records what would run and answers with scripted results
// instead of starting anything. Install it with velmora::ScopedProcessRunner or pass it directly.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_runner.h"

namespace velmora::testing {

struct RecordedProcess {
  ProcessRequest request;
  bool detached = false;  // spawn_detached rather than run
};

class RecordingProcessRunner : public ProcessRunner {
 public:
  using RunResponder = std::function<Result<ProcessOutput>(const ProcessRequest&)>;
  using SpawnResponder = std::function<Status(const ProcessRequest&)>;

  // Answers run() of this program (compared exactly with ProcessRequest::program). A later
  // responder for the same program replaces the earlier one. Without one, run() gives exit code
  // 0 and no output.
  void on_run(std::string program, RunResponder responder);
  // Answers spawn_detached() of this program; without one it succeeds.
  void on_spawn(std::string program, SpawnResponder responder);

  // A responder that exits with this code and output.
  static RunResponder exits_with(int code, std::string stdout_bytes = {}, std::string stderr_bytes = {});

  std::vector<RecordedProcess> calls() const;
  // Only the calls of one program, in order.
  std::vector<ProcessRequest> calls_of(const std::string& program) const;
  void clear();

  Result<ProcessOutput> run(const ProcessRequest& request) override;
  Status spawn_detached(const ProcessRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RunResponder> run_responders_;
  std::map<std::string, SpawnResponder> spawn_responders_;
  std::vector<RecordedProcess> calls_;
};

}  // namespace velmora::testing
