// The real process runner on posix_spawn: pipes for the standard streams, every other descriptor
// closed in the child, signals reset, and every child reaped (detached ones by a small waiter).
#include "base/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/os_error.h"

extern char** environ;

namespace velmora {
namespace {

// Owns one descriptor and closes it on reset or destruction; -1 means none. Copying is deleted
// because two owners would close the same number twice, the second time perhaps hitting a
// descriptor opened since.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Status make_pipe(Pipe& pipe) {
  int fds[2];
  // O_CLOEXEC is set in the call that creates the pipe, so a program started meanwhile by another
  // thread cannot keep a write end and hold back the end of stream. The child's copies on 0, 1 and
  // 2 come from dup2, which does not carry the flag over.
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno).context("create pipe");
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return {};
}

bool contains_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// These texts reach the system as C strings, which a NUL byte would silently cut short. A "=" in a
// variable name would move the split: name "A=B" with value "c" would read as A holding "B=c".
Status check_request(const ProcessRequest& request) {
  if (contains_nul(request.program)) return Error("program name contains a NUL byte");
  if (request.working_dir && contains_nul(*request.working_dir)) return Error("working folder contains a NUL byte");
  for (const auto& arg : request.args)
    if (contains_nul(arg)) return Error("argument contains a NUL byte");
  for (const auto& [name, value] : request.env) {
    if (name.empty() || name.find('=') != std::string::npos || contains_nul(name))
      return Error("invalid environment variable name");
    if (contains_nul(value)) return Error("environment variable value contains a NUL byte");
  }
  return {};
}

// A PATH in the request wins over this process's own, as it is the one the child will see. With
// neither set, the system's default is used.
std::string search_path(const ProcessRequest& request) {
  for (const auto& [name, value] : request.env)
    if (name == "PATH") return value;
  if (const char* path = std::getenv("PATH")) return path;
  // The size confstr reports includes the closing NUL, so the string is made that long and the NUL
  // dropped afterwards.
  size_t size = ::confstr(_CS_PATH, nullptr, 0);
  std::string fallback(size, '\0');
  if (size > 0) ::confstr(_CS_PATH, fallback.data(), size);
  if (!fallback.empty() && fallback.back() == '\0') fallback.pop_back();
  return fallback;
}

Result<std::string> resolve_program(const ProcessRequest& request) {
  const std::string& program = request.program;
  if (program.empty()) return Error("program not found");
  // A name with a slash is a path and skips the search; if the file is missing, that shows only as
  // an error from spawn.
  if (program.find('/') != std::string::npos) return program;
  std::string path = search_path(request);
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry stands for the current folder: "/usr/bin::/bin" with "ls" tries
    // "/usr/bin/ls", "./ls" and "/bin/ls" in that order.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    // Folders can pass the X_OK test too, so the candidate must also be a regular file.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Error("program not found");
}

// Inherited entries whose name the request sets are left out, so the old value cannot stand ahead
// of the new one. An entry without "=" counts as all name, since substr then takes the whole text.
std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& added : request.env) replaced |= added.first == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : request.env) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into the strings' own buffers, so the strings must stay alive and unchanged
// while the result is used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's two settings objects, released whatever happens.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The child starts with no blocked signals and default dispositions, whatever this process set.
  void reset_signals(bool own_process_group) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot be caught or ignored, so they have no disposition to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child's pid the number of its new group, which is why collect can
      // address the group as -pid.
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    // The mask, the signal set and the group take effect only through these flags.
    posix_spawnattr_setflags(&attributes, flags);
  }

  // The child changes into the folder before it executes; a folder it cannot enter fails the start.
  void change_folder(const std::optional<std::string>& folder) {
    if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  }

  // File actions run in the order they were added, so this must follow the dup2 actions; placed
  // earlier, it would close the pipe ends before they are copied to 0, 1 and 2.
  void close_inherited() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  }
};

struct PreparedStart {
  std::string path;
  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
};

Result<PreparedStart> prepare(const ProcessRequest& request) {
  VEL_CHECK(check_request(request));
  PreparedStart start;
  start.path = VEL_TRY(resolve_program(request));
  // argv[0] is the name as requested, not the path found: for "ls" the child sees "ls" even when
  // "/usr/bin/ls" is executed.
  start.argv_strings.push_back(request.program);
  start.argv_strings.insert(start.argv_strings.end(), request.args.begin(), request.args.end());
  start.env_strings = child_environment(request);
  return start;
}

Result<pid_t> spawn(PreparedStart& start, SpawnSettings& settings) {
  auto argv = pointers_to(start.argv_strings);
  auto envp = pointers_to(start.env_strings);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, start.path.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return os_error(rc);
  return pid;
}

// Keeps the flags already set. Only our end changes: the two ends of a pipe are separate open
// files, so the child's streams stay blocking.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int wait_for(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the child is reaped, so EINTR means waiting again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads what is there; closes the descriptor at end of stream or on error.
void drain(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Empty for now, but a writer remains, so the descriptor stays open for the next poll. This
    // relies on non-blocking mode; otherwise the read after the last available byte would hang.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

// Blocks SIGPIPE on this thread while we write to a child's standard input, so a child that
// stops reading gives EPIPE instead of killing us; a pending SIGPIPE is swallowed afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    struct timespec no_wait {};
    // The zero time-out collects only what is already pending. This must precede restoring the
    // mask, which could otherwise deliver the signal.
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_;
};

// In run, input and output move through one poll loop, because sending all input first could
// deadlock: the child may block on its own full output pipe and stop reading. run reaps the child
// itself, while spawn_detached leaves that to a thread.
class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessRequest& request) override {
    PreparedStart start = VEL_TRY(prepare(request));
    Pipe in, out, err;
    // Without input bytes there is no pipe and the child reads /dev/null. An empty input still
    // gets a pipe, which collect closes at once so the child sees end of stream.
    if (request.stdin_bytes) VEL_CHECK(make_pipe(in));
    VEL_CHECK(make_pipe(out));
    VEL_CHECK(make_pipe(err));

    SpawnSettings settings;
    if (request.stdin_bytes) posix_spawn_file_actions_adddup2(&settings.actions, in.read_end.get(), 0);
    else posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&settings.actions, err.write_end.get(), 2);
    settings.change_folder(request.working_dir);
    settings.close_inherited();
    // With a time-out the child leads its own group, so killing the group also ends what it started.
    settings.reset_signals(request.timeout.has_value());

    SigpipeGuard sigpipe_guard;
    pid_t pid = VEL_TRY(spawn(start, settings));
    // Our copies of the child's ends must be closed: while we held a write end, its read end would
    // never reach end of stream and collect would keep waiting.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    return collect(pid, request, in.write_end, out.read_end, err.read_end);
  }

  Status spawn_detached(const ProcessRequest& request) override {
    PreparedStart start = VEL_TRY(prepare(request));
    // No action touches 0, 1 or 2, so the child shares this process's standard streams; it also
    // stays in this process's group.
    SpawnSettings settings;
    settings.change_folder(request.working_dir);
    settings.close_inherited();
    settings.reset_signals(false);
    pid_t pid = VEL_TRY(spawn(start, settings));
    try {
      std::thread([pid] { wait_for(pid); }).detach();
    } catch (const std::system_error&) {
      // No thread for the waiter: the child is reaped if it has already ended, else it stays a
      // zombie until this process exits. The start itself succeeded.
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    }
    return {};
  }

 private:
  static Result<ProcessOutput> collect(pid_t pid, const ProcessRequest& request, UniqueFd& in, UniqueFd& out,
                                       UniqueFd& err) {
    using namespace std::chrono;
    std::optional<steady_clock::time_point> deadline;
    if (request.timeout) deadline = steady_clock::now() + *request.timeout;

    ProcessOutput output;
    static const std::string kNoInput;
    const std::string& input = request.stdin_bytes ? *request.stdin_bytes : kNoInput;
    size_t input_sent = 0;
    if (in.open()) {
      set_nonblocking(in.get());
      if (input.empty()) in.reset();
    }
    set_nonblocking(out.get());
    set_nonblocking(err.get());
    // A descriptor that becomes readable when the child ends (Linux 5.3+); without it we poll.
    UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool exited = false;
    int status = 0;

    auto check_exit = [&] {
      // waitpid gives 0 while the child still runs. Once it is reaped, `exited` prevents another
      // wait on a pid the system may reuse.
      if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    };

    // Exit alone does not end the loop: output may still sit in the pipes, and a process the child
    // started may hold them open. The loop then runs until they close or the deadline passes.
    while (out.open() || err.open() || !exited) {
      int wait_ms = -1;
      if (deadline) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired; 0 or less means
        // the deadline has been reached.
        auto left = ceil<milliseconds>(*deadline - steady_clock::now()).count();
        if (left <= 0) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          if (!exited) wait_for(pid);
          return Error("timed out after " + std::to_string(request.timeout->count()) + " ms");
        }
        // Capped at 1073741824 ms to fit poll's int; a longer time-out just goes round the loop
        // again.
        wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      if (!out.open() && !err.open() && !exited && !exit_watch.open()) {
        // No process descriptor to wait on: block outright, or look again every few milliseconds.
        if (!deadline) {
          status = wait_for(pid);
          exited = true;
          continue;
        }
        wait_ms = std::min(wait_ms, 10);
      }

      pollfd fds[4];
      nfds_t count = 0;
      // Each slot is an index into fds, or -1 when that descriptor is not polled this round.
      int out_slot = -1, err_slot = -1, in_slot = -1, exit_slot = -1;
      if (out.open()) { out_slot = static_cast<int>(count); fds[count++] = {out.get(), POLLIN, 0}; }
      if (err.open()) { err_slot = static_cast<int>(count); fds[count++] = {err.get(), POLLIN, 0}; }
      if (in.open()) { in_slot = static_cast<int>(count); fds[count++] = {in.get(), POLLOUT, 0}; }
      if (!exited && exit_watch.open()) { exit_slot = static_cast<int>(count); fds[count++] = {exit_watch.get(), POLLIN, 0}; }

      int ready = ::poll(fds, count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        int error_number = errno;
        ::kill(pid, SIGKILL);
        if (!exited) wait_for(pid);
        return os_error(error_number).context("wait for child process");
      }
      // Any event counts, not just POLLIN: a closed, empty pipe reports POLLHUP alone, and drain
      // must run to see the end and close it. Left open, it would make every poll return at once.
      if (out_slot >= 0 && fds[out_slot].revents) drain(out, output.stdout_bytes);
      if (err_slot >= 0 && fds[err_slot].revents) drain(err, output.stderr_bytes);
      if (in_slot >= 0 && fds[in_slot].revents) {
        // The pipe may take only part of the input: of 100000 bytes, 65536 may go now and the
        // other 34464 from that offset in a later round.
        ssize_t sent = ::write(in.get(), input.data() + input_sent, input.size() - input_sent);
        if (sent > 0) input_sent += static_cast<size_t>(sent);
        // A child that closed its input (EPIPE) simply does not get the rest.
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || input_sent == input.size()) in.reset();
      }
      if (exit_slot >= 0 && fds[exit_slot].revents) check_exit();
      // Without a process descriptor nothing announces the exit, so it is checked after every
      // poll.
      if (!exit_watch.open()) check_exit();
    }

    if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
    return output;
  }
};

// Null selects the system runner. The pointer is not owned, so an installed runner must outlive
// its use.
std::atomic<ProcessRunner*> g_runner{nullptr};

}  // namespace

ProcessRunner& system_process_runner() {
  static SystemProcessRunner runner;
  return runner;
}

ProcessRunner& process_runner() {
  ProcessRunner* installed = g_runner.load();
  return installed ? *installed : system_process_runner();
}

// Each scope restores the runner it replaced, so nested scopes must end in reverse order: with A,
// then B installed, ending B brings back A.
ScopedProcessRunner::ScopedProcessRunner(ProcessRunner* runner) : previous_(g_runner.load()) { g_runner.store(runner); }
ScopedProcessRunner::~ScopedProcessRunner() { g_runner.store(previous_); }

Result<std::string> find_program(const std::string& name) {
  // Only the name is set, so the search uses this process's PATH or the system default, by the
  // same rules as a real start.
  ProcessRequest request;
  request.program = name;
  return resolve_program(request);
}

}  // namespace velmora
