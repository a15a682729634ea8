// Feeds arbitrary output of velmora-sc to the services' runner: exit status, standard output and
// standard error as a stand-in program gives them, read as a "query" answer and as a failure text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process_runner.h"
#include "base/utf8.h"
#include "service_common/src/sc_runner.h"

namespace {

using namespace velmora;

// velmora-sc as the input says it answered: no process is started.
class AnsweringRunner : public ProcessRunner {
 public:
  ProcessOutput answer;
  Result<ProcessOutput> run(const ProcessRequest&) override { return answer; }
  Status spawn_detached(const ProcessRequest&) override { return Error("not used"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::service;
  if (size < 2) return 0;
  static AnsweringRunner runner;
  static ScopedProcessRunner installed(&runner);
  // The first byte is the exit status (255: ended by a signal), the second where the output ends.
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t split = rest.empty() ? 0 : data[1] % (rest.size() + 1);
  runner.answer = ProcessOutput{};
  if (data[0] != 255) runner.answer.exit_code = data[0];
  else runner.answer.signal = 9;
  runner.answer.stdout_bytes = std::string(rest.substr(0, split));
  runner.answer.stderr_bytes = std::string(rest.substr(split));

  const ScRunner sc{"velmora-sc", "run velmora-sc", (data[0] & 1) != 0};
  TunnelServiceState state = query_tunnel_service_state(sc, "WireGuardTunnel$VelmoraPelgrun");
  Result<ScOutput> answered = run_sc(sc, {"query", "WireGuardTunnel$VelmoraPelgrun"}, {0});
  if (answered.ok()) {
    if (answered->exit_code != 0 || !is_valid_utf8(answered->stdout_text)) std::abort();
    if (state != parse_sc_query_state(answered->stdout_text)) std::abort();
  } else {
    // The failure text reaches the service's log and the API's JSON replies.
    if (!is_valid_utf8(answered.error().full())) std::abort();
    if (state != TunnelServiceState::Missing && state != TunnelServiceState::Other) std::abort();
  }
  (void)tunnel_service_state_name(state);
  return 0;
}
