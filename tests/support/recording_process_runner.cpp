// The recording process runner: every call is kept, and scripted results stand in for children.
#include "tests/support/recording_process_runner.h"

namespace velmora::testing {

// Stands in for real processes by logging every request and looking up a scripted answer by exact
// program name. Runs and detached spawns keep separate responder tables but share one call log,
// whose order is the order in which calls took the mutex. A program with no responder succeeds.
void RecordingProcessRunner::on_run(std::string program, RunResponder responder) {
  std::lock_guard lock(mutex_);
  run_responders_[std::move(program)] = std::move(responder);
}

void RecordingProcessRunner::on_spawn(std::string program, SpawnResponder responder) {
  std::lock_guard lock(mutex_);
  spawn_responders_[std::move(program)] = std::move(responder);
}

RecordingProcessRunner::RunResponder RecordingProcessRunner::exits_with(int code, std::string stdout_bytes,
                                                                        std::string stderr_bytes) {
  // Captures by copy, so the responder owns its code and output and gives the same result on every
  // call.
  return [=](const ProcessRequest&) -> Result<ProcessOutput> {
    ProcessOutput output;
    output.exit_code = code;
    output.stdout_bytes = stdout_bytes;
    output.stderr_bytes = stderr_bytes;
    return output;
  };
}

std::vector<RecordedProcess> RecordingProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ProcessRequest> RecordingProcessRunner::calls_of(const std::string& program) const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessRequest> matching;
  for (const auto& call : calls_)
    if (call.request.program == program) matching.push_back(call.request);
  return matching;
}

void RecordingProcessRunner::clear() {
  std::lock_guard lock(mutex_);
  // Only the log is emptied; the responders stay in place.
  calls_.clear();
}

Result<ProcessOutput> RecordingProcessRunner::run(const ProcessRequest& request) {
  RunResponder responder;
  {
    std::lock_guard lock(mutex_);
    // Logged before the responder runs, so a responder that reads calls() finds its own request
    // there.
    calls_.push_back({request, false});
    // Copied out under the lock, so replacing the responder meanwhile leaves the running one
    // intact.
    if (auto found = run_responders_.find(request.program); found != run_responders_.end()) responder = found->second;
  }
  // The responder runs unlocked: it may block, or call back into the runner.
  if (responder) return responder(request);
  ProcessOutput output;
  output.exit_code = 0;
  return output;
}

Status RecordingProcessRunner::spawn_detached(const ProcessRequest& request) {
  SpawnResponder responder;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({request, true});
    if (auto found = spawn_responders_.find(request.program); found != spawn_responders_.end())
      responder = found->second;
  }
  if (responder) return responder(request);
  return {};
}

}  // namespace velmora::testing
