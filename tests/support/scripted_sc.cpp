// The scripted service manager front for the services' tests.
#include "tests/support/scripted_sc.h"

namespace velmora::testing {
namespace {

// Plays a service manager's command line without touching a real service. The constructor
// registers answer() as the runner's responder, so each run of that program is read as a verb plus
// arguments and acts on one simulated service. The states scripted for start and stop wait in a
// queue that later queries work through. The runner calls responders without its own lock, so the
// mutex here guards the state, the queue and the logs.
const char* state_text(ScriptedSc::State state) {
  switch (state) {
    case ScriptedSc::State::stopped: return "        STATE              : 1  STOPPED\n";
    case ScriptedSc::State::start_pending: return "        STATE              : 2  START_PENDING\n";
    case ScriptedSc::State::stop_pending: return "        STATE              : 3  STOP_PENDING\n";
    case ScriptedSc::State::running: return "        STATE              : 4  RUNNING\n";
    case ScriptedSc::State::missing: return "";
  }
  return "";
}

ProcessOutput exit_with(int code, std::string out = "", std::string err = "") {
  ProcessOutput output;
  output.exit_code = code;
  output.stdout_bytes = std::move(out);
  output.stderr_bytes = std::move(err);
  return output;
}

}  // namespace

ScriptedSc::ScriptedSc(RecordingProcessRunner& runner, std::string program) {
  // The responder holds this object's address, so the object must outlive every run of the program
  // through the runner.
  runner.on_run(std::move(program), [this](const ProcessRequest& request) { return answer(request); });
}

void ScriptedSc::set_state(State state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  // States still queued from an earlier start or stop would otherwise replace the one set here at
  // the next query.
  pending_.clear();
}

ScriptedSc::State ScriptedSc::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ScriptedSc::after_start(std::vector<State> states) {
  std::lock_guard lock(mutex_);
  start_states_ = std::move(states);
}

void ScriptedSc::after_stop(std::vector<State> states) {
  std::lock_guard lock(mutex_);
  stop_states_ = std::move(states);
}

void ScriptedSc::fail_verb(std::string verb, int code, std::string stderr_text) {
  std::lock_guard lock(mutex_);
  forced_[std::move(verb)] = {code, std::move(stderr_text)};
}

std::vector<std::string> ScriptedSc::verbs() const {
  std::lock_guard lock(mutex_);
  return verbs_;
}

std::vector<std::string> ScriptedSc::last_args(const std::string& verb) const {
  std::lock_guard lock(mutex_);
  auto found = last_args_.find(verb);
  return found == last_args_.end() ? std::vector<std::string>{} : found->second;
}

Result<ProcessOutput> ScriptedSc::answer(const ProcessRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.args.empty()) return exit_with(87);
  const std::string& verb = request.args[0];
  verbs_.push_back(verb);
  last_args_[verb] = request.args;
  // A forced failure is logged like other calls but leaves the state as it was.
  if (auto forced = forced_.find(verb); forced != forced_.end())
    return exit_with(forced->second.first, "[SC] " + verb + " FAILED", forced->second.second);
  if (verb == "query") {
    if (state_ == State::missing) return exit_with(1060, "[SC] OpenService FAILED 1060:\n");
    std::string text = "\nSERVICE_NAME: " + request.args[1] + "\n" + state_text(state_);
    // The text above already holds the current state, so a query reports first and advances after.
    // With a start scripted as start_pending, running, the first query shows START_PENDING and the
    // second RUNNING; the last entry stays queued, so further queries repeat it.
    if (!pending_.empty()) {
      state_ = pending_.front();
      if (pending_.size() > 1) pending_.erase(pending_.begin());
    }
    return exit_with(0, text);
  }
  if (verb == "create") {
    if (state_ != State::missing) return exit_with(1073);
    state_ = State::stopped;
    return exit_with(0);
  }
  // The verbs below need an existing service; query and create come first because they handle a
  // missing one themselves.
  if (state_ == State::missing) return exit_with(1060);
  if (verb == "start") {
    if (state_ == State::running || state_ == State::start_pending) return exit_with(1056);
    pending_ = start_states_;
    state_ = pending_.front();
    if (pending_.size() == 1) pending_.clear(); else pending_.erase(pending_.begin());
    return exit_with(0);
  }
  if (verb == "stop") {
    if (state_ == State::stopped) return exit_with(1062);
    pending_ = stop_states_;
    state_ = pending_.front();
    if (pending_.size() == 1) pending_.clear(); else pending_.erase(pending_.begin());
    return exit_with(0);
  }
  if (verb == "delete") {
    state_ = State::missing;
    pending_.clear();
    return exit_with(0);
  }
  return exit_with(0);  // sidtype, description
}

}  // namespace velmora::testing
