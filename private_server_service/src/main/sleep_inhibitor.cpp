// The home server's sleep inhibitor through systemd-inhibit.
#include "private_server_service/src/main/sleep_inhibitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::private_server {
namespace {

// Reads until end of file (at most 4 KiB): the command's first words, or systemd-inhibit's complaint.
std::string read_some(int fd) {
  std::string out;
  char buffer[512];
  while (out.size() < 4096) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  return out;
}

}  // namespace

SleepInhibitor::SleepInhibitor(std::string program, std::function<void(std::string_view)> log)
    : program_(std::move(program)), log_(std::move(log)) {}

SleepInhibitor::~SleepInhibitor() { release(); }

bool SleepInhibitor::held() const {
  std::lock_guard lock(mutex_);
  return child_ > 0;
}

bool SleepInhibitor::hold() {
  {
    std::lock_guard lock(mutex_);
    if (taking_) return false;
    if (child_ > 0) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == 0) return true;
      // The command ended on its own (logind restarted, say): take the lock anew.
      ::close(pipe_);
      child_ = -1;
      pipe_ = -1;
    }
    taking_ = true;
  }
  // No lock of ours is held while the command starts.
  pid_t child = -1;
  int input = -1;
  std::string said = start(child, input);
  std::lock_guard lock(mutex_);
  taking_ = false;
  if (child > 0 && said.rfind("held", 0) == 0) {
    child_ = child;
    pipe_ = input;
    return true;
  }
  if (input >= 0) ::close(input);
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!refusal_logged_) {
    refusal_logged_ = true;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (log_)
      log_("the computer may sleep while the home server is on: logind did not take a sleep inhibitor (" + said + ")");
  }
  return false;
}

std::string SleepInhibitor::start(pid_t& child, int& input_end) const {
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return "no pipe";
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return "no pipe";
  }
  // The command says it runs (so the lock is taken), then waits for the end of its input.
  std::vector<std::string> args = {program_, "--what=sleep", "--who=Velmora AI home server",
                                   "--why=Devices outside this computer use the home server", "--mode=block",
                                   "/bin/sh", "-c", "echo held; exec cat >/dev/null"};
  // Made before the fork: the child of a threaded process only calls what is safe there.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  child = ::fork();
  if (child == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    const char* missing = "the program to keep the computer awake was not found\n";
    (void)!::write(STDOUT_FILENO, missing, std::strlen(missing));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  if (child < 0) {
    ::close(input[1]);
    ::close(output[0]);
    return "no process";
  }
  input_end = input[1];
  std::string said = read_some(output[0]);
  ::close(output[0]);
  return said;
}

void SleepInhibitor::release() {
  std::lock_guard lock(mutex_);
  release_locked();
}

void SleepInhibitor::release_locked() {
  if (child_ <= 0) return;
  // End of input ends the command, and with it the lock; the signal ends a command that does not read.
  ::close(pipe_);
  ::kill(child_, SIGTERM);
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  pipe_ = -1;
}

}  // namespace velmora::private_server
