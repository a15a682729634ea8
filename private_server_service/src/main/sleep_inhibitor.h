// Keeps the computer from sleeping while the home server is on: a logind sleep inhibitor, taken
// through systemd-inhibit (which makes logind's Inhibit call on the system bus and holds the lock it
// gives for as long as its command runs). The command waits on a pipe of ours, so the lock goes when
// we release it, and also when this process ends in any way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::private_server {

class SleepInhibitor {
 public:
  // `program`: systemd-inhibit, or a stand-in; `log`: where a refusal is said, once per process.
  SleepInhibitor(std::string program, std::function<void(std::string_view)> log);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the lock (nothing when it is held); false when logind refused or does not run.
  bool hold();
  void release();
  bool held() const;

 private:
  void release_locked();
  // Starts the command; what it said first (or why it could not start), its process and input.
  std::string start(pid_t& child, int& input_end) const;

  const std::string program_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex mutex_;
  pid_t child_ = -1;
  int pipe_ = -1;  // our end of the command's standard input
  bool refusal_logged_ = false;
  bool taking_ = false;  // a hold() is starting the command
};

}  // namespace velmora::private_server
