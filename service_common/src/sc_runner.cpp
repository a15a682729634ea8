// The service manager front as a child process: argument vector in, exit code and output back.
#include "service_common/src/sc_runner.h"

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/process_runner.h"
#include "base/utf8.h"
#include "service_common/src/service_host.h"
#include "service_common/src/service_text.h"

namespace velmora::service {

namespace {
// Runs the service manager front, turns its one-byte exit status back into a Windows code and
// reads tunnel service states from its output. `run_sc` is the base: a code its caller accepts
// comes back with the output, any other becomes an error. The state query builds on it, and the
// wait repeats that query until the state is reached, can no longer come or the time is up.
constexpr int kKnownCodes[] = {kScServiceAlreadyRunning, kScServiceDoesNotExist, kScServiceNotActive,
                               kScServiceMarkedForDelete, 1073};
}  // namespace

// An exit status carries only the low eight bits: 1073 becomes 49.
int sc_exit_status(int windows_code) { return windows_code & 0xFF; }

int sc_windows_code(int exit_status) {
  // Undoes that cut for the listed codes, so 49 gives 1073; the first match wins, so listed codes
  // need distinct low bytes. Any other status passes through unchanged.
  for (int code : kKnownCodes)
    if ((code & 0xFF) == exit_status) return code;
  return exit_status;
}

std::string default_sc_program() {
  if (auto exe = current_executable_path(); exe.ok()) {
    std::filesystem::path beside = std::filesystem::path(*exe).parent_path() / "velmora-sc";
    std::error_code ec;
    // With the error code argument a failed lookup counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return "velmora-sc";
}

Result<ScOutput> run_sc(const ScRunner& runner, const std::vector<std::string>& args,
                        std::initializer_list<int> accepted) {
  ProcessRequest request;
  request.program = runner.program;
  request.args = args;
  Result<ProcessOutput> ran = process_runner().run(request);
  if (!ran.ok()) return std::move(ran).error().context(runner.start_failure);
  // A run that ended without an exit code gets -1, an error unless the caller accepts it.
  int32_t code = ran->exit_code ? sc_windows_code(*ran->exit_code) : -1;
  std::string out = to_lossy_utf8(ran->stdout_bytes);
  // Compared after the mapping, so callers list full Windows codes, not their low bytes.
  if (std::find(accepted.begin(), accepted.end(), code) != accepted.end()) return ScOutput{std::move(out), code};
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  std::string err = to_lossy_utf8(ran->stderr_bytes);
  std::string text = "sc.exe " + joined +
                     (runner.parenthesised_code ? " failed (code " + std::to_string(code) + "): "
                                                : " failed with code " + std::to_string(code) + ": ") +
                     std::string(trim_white_space(out)) + " " + std::string(trim_white_space(err));
  return Error(std::move(text));
}

std::string_view tunnel_service_state_name(TunnelServiceState state) {
  switch (state) {
    case TunnelServiceState::Missing: return "Missing";
    case TunnelServiceState::Stopped: return "Stopped";
    case TunnelServiceState::StartPending: return "StartPending";
    case TunnelServiceState::StopPending: return "StopPending";
    case TunnelServiceState::Running: return "Running";
    case TunnelServiceState::Other: return "Other";
  }
  return "Other";
}

TunnelServiceState parse_sc_query_state(std::string_view stdout_text) {
  std::string upper = ascii_upper(stdout_text);
  // The first word found in this order decides. `Missing` never comes from here, as it is told by
  // the exit code.
  if (upper.find("RUNNING") != std::string::npos) return TunnelServiceState::Running;
  if (upper.find("START_PENDING") != std::string::npos) return TunnelServiceState::StartPending;
  if (upper.find("STOP_PENDING") != std::string::npos) return TunnelServiceState::StopPending;
  if (upper.find("STOPPED") != std::string::npos) return TunnelServiceState::Stopped;
  return TunnelServiceState::Other;
}

TunnelServiceState query_tunnel_service_state(const ScRunner& runner, std::string_view service_name) {
  // A missing service is accepted as an answer; a failed run or any other code reads as `Other`,
  // which keeps a wait polling.
  Result<ScOutput> answer = run_sc(runner, {"query", std::string(service_name)}, {0, kScServiceDoesNotExist});
  if (!answer.ok()) return TunnelServiceState::Other;
  if (answer->exit_code == kScServiceDoesNotExist) return TunnelServiceState::Missing;
  return parse_sc_query_state(answer->stdout_text);
}

bool wait_for_tunnel_service_state(const ScRunner& runner, std::string_view service_name, TunnelServiceState wanted,
                                   int limit_seconds) {
  auto start = clock().now();
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - start).count();
    // Tested before each query, so a limit of 0 asks nothing. Elapsed time is cut to whole
    // seconds, and a running query is not interrupted, so the wait can outlast the limit.
    if (elapsed >= limit_seconds) return false;
    TunnelServiceState state = query_tunnel_service_state(runner, service_name);
    if (state == wanted) return true;
    // A service that has ended after its start never gets there: no use waiting out the limit.
    if (wanted == TunnelServiceState::Running && (state == TunnelServiceState::Stopped || state == TunnelServiceState::Missing))
      return false;
    sleeper().sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace velmora::service
