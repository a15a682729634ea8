// A program run by a test as a child process, with its own environment and its output in a file;
// killed at the end of the test if it still runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/virtual_display.h"

extern char** environ;

namespace velmora::testing {

// Some variables of the environment are replaced (an empty value removes the variable).
class ChildProgram {
 public:
  ChildProgram(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& changes, const std::filesystem::path& errors) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
      if (!value.empty()) env.push_back(name + "=" + value);
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& t : texts) out.push_back(t.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv_p = pointers(argv);
    auto env_p = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv_p.data(), env_p.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProgram() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int number) { ::kill(pid_, number); }
  // Whether the program still runs; once it has ended it is reaped and its exit code kept.
  bool running() {
    int status = 0;
    if (!code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return !code_.has_value();
  }
  // Polls `ready` for as long as the program runs, so a loaded machine only makes the wait longer
  // (CTest's time-out is the one outer limit); false when the program ended first.
  template <typename Condition>
  bool wait_until(Condition ready) {
    for (;;) {
      if (ready()) return true;
      if (!running()) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // As above, but gives up after `limit`, so a program that never gets there fails its test instead of
  // hanging the suite; the limit is a safety net far above what a loaded machine needs.
  template <typename Condition>
  bool wait_until(Condition ready, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ready()) return true;
      if (!running() || std::chrono::steady_clock::now() >= give_up) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The exit code once the program has ended (-signal when a signal ended it).
  std::optional<int> wait() {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return code_;
  }
  // As above, or nothing when the program still runs after `limit` (the destructor then kills it).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    wait_until([] { return false; }, limit);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace velmora::testing
