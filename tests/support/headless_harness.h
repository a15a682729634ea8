// Runs a HeadlessShell on a thread of its own for a test: command lines go in with call(), and every
// output line (answers and events) is kept, parsed, for the test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.h"

namespace velmora::testing {

class HeadlessHarness {
 public:
  // `prepare` runs before the loop starts (register states, the handler, windows); `setup` is the
  // set-up hook handed to run().
  explicit HeadlessHarness(std::function<void(platform::HeadlessShell&)> prepare = {},
                           std::function<Status(platform::Shell&)> setup = {},
                           platform::HeadlessOptions options = {});
  // Exits the loop (code 0) when it still runs, and joins it.
  ~HeadlessHarness();
  HeadlessHarness(const HeadlessHarness&) = delete;
  HeadlessHarness& operator=(const HeadlessHarness&) = delete;

  platform::HeadlessShell& shell() { return *shell_; }

  // How long a wait for something that should come at once may take. Once one wait has run out the
  // set-up is broken: later waits look once and fail at once, so a broken test ends quickly.
  void set_patience(std::chrono::milliseconds patience) { patience_ = patience; }

  // Sends {"id": id, "cmd": name, "args": args} and waits for the answer line with that id.
  nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // The same, as the page of window `window` would call: the whole answer line.
  nlohmann::json call_from(const std::string& window, const std::string& name,
                           const nlohmann::json& args = nlohmann::json::object());
  // Sends a raw line; does not wait.
  void send_line(const std::string& line);
  // The answer line with that id (waits for it); fails the test after a generous limit.
  nlohmann::json answer(int64_t id);
  // The event lines with that name received so far, after waiting for at least `count` of them.
  std::vector<nlohmann::json> events(const std::string& name, size_t count = 0);
  // Every output line received so far, as text.
  std::vector<std::string> lines() const;
  // The code run() returned, after waiting for it to return.
  int exit_code();

 private:
  bool wait(const std::function<bool()>& ready);

  std::unique_ptr<platform::HeadlessShell> shell_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
  std::chrono::milliseconds patience_{std::chrono::seconds(5)};
  bool gave_up_ = false;
  int64_t next_id_ = 1000;
  std::thread loop_;
};

}  // namespace velmora::testing
