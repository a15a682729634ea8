// Child processes for the start-up benchmarks: started with pipes on standard input and output, timed
// from the start to a line they print, with their resident memory read from /proc at that moment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::bench {

struct ChildRun {
  double seconds = 0;   // from the start to the awaited line
  long resident_kib = 0;  // VmRSS then
  bool ok = false;
  double quit_seconds = 0;  // from the end of its input (the quit) to its end
};

inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Starts `argv` with `env`, writes `input` to it, and waits for an output line starting with `awaited`.
inline ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& input, const std::string& awaited) {
  ChildRun run;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned) {
    (void)!::write(in[1], input.data(), input.size());
    std::string buffer;
    char chunk[4096];
    for (;;) {
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        if (buffer.rfind(awaited, 0) == 0) {
          run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          run.resident_kib = resident_kib(pid);
          run.ok = true;
          break;
        }
        buffer.erase(0, nl + 1);
      }
      if (run.ok) break;
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  const auto quit = std::chrono::steady_clock::now();
  ::close(in[1]);  // the end of input quits both programs
  ::close(out[0]);
  if (spawned) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.quit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  }
  return run;
}


}  // namespace velmora::bench
