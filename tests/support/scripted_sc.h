// A stand-in for velmora-sc behind the recording process runner: it keeps one service's state,
// answers the verbs with the real tool's exit codes and query text, and lets a test script how
// the state moves after a start or a stop, or force an exit code for a verb.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process_runner.h"
#include "tests/support/loopback_client.h"
#include "tests/support/recording_process_runner.h"

namespace velmora::testing {

class ScriptedSc {
 public:
  enum class State { missing, stopped, start_pending, stop_pending, running };

  // Installs itself as the responder of `program` on the runner.
  ScriptedSc(RecordingProcessRunner& runner, std::string program);

  void set_state(State state);
  State state() const;
  // States the service goes through after a start (default: straight to running) or a stop
  // (default: straight to stopped); one per query, the last one stays.
  void after_start(std::vector<State> states);
  void after_stop(std::vector<State> states);
  // Forces the exit code (and standard error) of a verb.
  void fail_verb(std::string verb, int code, std::string stderr_text = "");
  // The verbs run, in order ("query", "stop", ...).
  std::vector<std::string> verbs() const;
  // The arguments of the last run of a verb.
  std::vector<std::string> last_args(const std::string& verb) const;

 private:
  Result<ProcessOutput> answer(const ProcessRequest& request);

  mutable std::mutex mutex_;
  State state_ = State::missing;
  std::vector<State> start_states_{State::running};
  std::vector<State> stop_states_{State::stopped};
  std::vector<State> pending_;
  std::map<std::string, std::pair<int, std::string>> forced_;
  std::vector<std::string> verbs_;
  std::map<std::string, std::vector<std::string>> last_args_;
};

// What the tunnel tests of both services share: a ScriptedSc answering as "velmora-sc-scripted" on
// a recording runner installed for the fixture's life, and a clock that the waits move instead of
// sleeping.
class ScriptedScFixture {
 protected:
  // The service's velmora-sc (`program`, renamed here) opens a connection that sends `request` to
  // `port` at its first run, then every run goes on as the scripted one. The result holds the
  // connection's descriptor from that run on (-1: nothing listened; -2: no run yet).
  std::shared_ptr<int> connect_at_first_sc_run(std::string& program, uint16_t port, std::string request) {
    auto opened = std::make_shared<int>(-2);
    program = "velmora-sc-watched";
    processes_.on_run(program, [this, opened, port, request = std::move(request)](const ProcessRequest& run) {
      if (*opened == -2) *opened = open_raw_connection(port, request);
      ProcessRequest scripted = run;
      scripted.program = "velmora-sc-scripted";
      return processes_.run(scripted);
    });
    return opened;
  }

  RecordingProcessRunner processes_;
  ScopedProcessRunner installed_{&processes_};
  ScriptedSc sc_{processes_, "velmora-sc-scripted"};
  ManualClock clock_ = ManualClock::at_unix_seconds(1700000000);
  RecordingSleeper sleeper_{&clock_};
  ScopedTime time_{&clock_, &sleeper_};
};

}  // namespace velmora::testing
