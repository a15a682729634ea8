// The headless shell on a test thread, with its output lines kept for the test.
#include "tests/support/headless_harness.h"

#include <gtest/gtest.h>

namespace velmora::testing {

HeadlessHarness::HeadlessHarness(std::function<void(platform::HeadlessShell&)> prepare,
                                 std::function<Status(platform::Shell&)> setup, platform::HeadlessOptions options) {
  // Set whatever the caller passed: lines reach the shell through send_line() instead.
  options.input_fd = -1;
  // Replaces the caller's output too. Lines are kept under mutex_, since the shell's thread adds
  // them while the test reads.
  options.output = [this](const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  };
  shell_ = std::make_unique<platform::HeadlessShell>(std::move(options));
  // Runs on the constructing thread before the loop starts, whereas `setup` is handed to run() on
  // the loop's thread.
  if (prepare) prepare(*shell_);
  loop_ = std::thread([this, setup = std::move(setup)] {
    int code = shell_->run(setup);
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    changed_.notify_all();
  });
}

// The loop's thread uses the shell and this object's members, so it must have ended before they
// are destroyed.
HeadlessHarness::~HeadlessHarness() {
  shell_->exit(0);
  if (loop_.joinable()) loop_.join();
}

// `ready` runs with mutex_ held, so it reads the members directly; calling lines() inside it would
// lock twice. After one wait has timed out, later ones check just once, so a stuck shell costs a
// test patience_ once and not for every call.
bool HeadlessHarness::wait(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  if (gave_up_) return ready();
  if (changed_.wait_for(lock, patience_, ready)) return true;
  gave_up_ = true;
  return false;
}

void HeadlessHarness::send_line(const std::string& line) { shell_->submit_line(line); }

nlohmann::json HeadlessHarness::call(const std::string& name, const nlohmann::json& args) {
  int64_t id;
  {
    // Held only to draw the id. Output takes the same mutex, so it must be free before the line is
    // sent.
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  send_line(nlohmann::json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
  return answer(id);
}

nlohmann::json HeadlessHarness::call_from(const std::string& window, const std::string& name,
                                          const nlohmann::json& args) {
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  send_line(nlohmann::json{{"id", id}, {"cmd", name}, {"args", args}, {"window", window}}.dump());
  return answer(id);
}

// Searches all lines since the start for the first with this id. When none comes it records a test
// failure and returns a null value, and the test goes on.
nlohmann::json HeadlessHarness::answer(int64_t id) {
  nlohmann::json found;
  bool ok = wait([&] {
    for (const auto& line : lines_) {
      // Parsing without exceptions: a line that is not JSON gives a discarded value, which
      // is_object() turns away.
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) {
        found = parsed;
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(ok) << "no answer for call " << id;
  return found;
}

std::vector<nlohmann::json> HeadlessHarness::events(const std::string& name, size_t count) {
  std::vector<nlohmann::json> found;
  bool ok = wait([&] {
    // The check runs again on each wake and rereads every line; without this, one event seen on
    // two wakes would count as two.
    found.clear();
    for (const auto& line : lines_) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == name) found.push_back(parsed);
    }
    return found.size() >= count;
  });
  EXPECT_TRUE(ok) << "fewer than " << count << " events " << name;
  return found;
}

std::vector<std::string> HeadlessHarness::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Waits for the shell to stop but does not ask it to. Gives -1, with a test failure, if it is
// still running.
int HeadlessHarness::exit_code() {
  bool ok = wait([&] { return exit_code_.has_value(); });
  EXPECT_TRUE(ok) << "the shell did not stop";
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(-1);
}

}  // namespace velmora::testing
