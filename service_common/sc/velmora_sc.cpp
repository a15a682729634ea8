// velmora-sc: the services' service manager front, with the verbs, exit codes and "query" text of
// the Windows tool the services were written against. Where systemd runs, a started service is a
// transient systemd unit; elsewhere it is a detached supervisor that runs the command line, keeps
// a pid file and a state file beside the record, and learns RUNNING from the child's READY=1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process_runner.h"
#include "service_common/sc/service_records.h"
#include "service_common/sc/supervisor_notifications.h"
#include "service_common/src/sc_runner.h"
#include "service_common/src/service_text.h"
#include "service_common/src/shared_folder.h"

namespace velmora::sc {
namespace {

// Carries out one verb per call: sc_main checks the name and picks a function that reads the
// record, acts and returns one of these codes. create, delete and set_field work on the record;
// start and stop work on the process, through systemd or a supervisor as systemd_runs decides.
// Without systemd, start_supervised forks and executes this same program as __supervise. That
// process outlives the call, and later calls know it only by its pid and state files and reach it
// only by SIGTERM.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kInvalidParameter = 87;
constexpr int kAlreadyRunning = 1056;
constexpr int kDoesNotExist = 1060;
constexpr int kNotActive = 1062;
constexpr int kMarkedForDelete = 1072;
constexpr int kExists = 1073;

// Prints the failure to standard output and hands the code back, so a verb can report and return
// in one statement.
int fail(const std::string& verb, int code, const char* text) {
  std::printf("[SC] %s FAILED %d:\n\n%s\n\n", verb.c_str(), code, text);
  return code;
}

// A value the record cannot hold (text that is not UTF-8) is a bad parameter, refused before
// anything is written.
bool refused_value(const ServiceRecord& record) {
  Result<std::string> text = record_text(record);
  if (text.ok()) return false;
  std::fprintf(stderr, "velmora-sc: %s\n", text.error().full().c_str());
  return true;
}

int missing(const std::string& verb) {
  return fail(verb, kDoesNotExist, "The specified service does not exist as an installed service.");
}

std::filesystem::path pid_path(std::string_view name) { return services_folder() / (std::string(name) + ".pid"); }
std::filesystem::path state_path(std::string_view name) { return services_folder() / (std::string(name) + ".state"); }

// The result is dropped, so a state that cannot be written does not hold up a start, a stop or the
// supervisor's loop.
void write_state(std::string_view name, State state) {
  (void)write_file_atomic(state_path(name), state_word(state), 0600);
}

// The supervisor's pid when it is alive.
std::optional<pid_t> live_supervisor(std::string_view name) {
  Result<std::string> text = service::read_shared_file(pid_path(name));
  if (!text.ok()) return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::atol(text->c_str()));
  // atol gives 0 for text that is no number, and kill takes 0 and negative numbers as process
  // groups. Number 1 is the init process, so none of these can be a supervisor.
  if (pid <= 1) return std::nullopt;
  // Signal 0 only probes. Only ESRCH means the process is gone; a refusal for lack of permission
  // still proves that it exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  // A reaped supervisor's pid may be reused; it must still be one of ours.
  Result<std::string> cmdline = read_file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline.ok() || cmdline->find("__supervise") == std::string::npos) return std::nullopt;
  // A zombie has finished: its state is read as stopped.
  Result<std::string> stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (stat.ok()) {
    // The line reads "812 (velmora-sc) Z 1 ...". The name in parentheses may itself hold blanks
    // and parentheses, so the last ")" is the anchor, and the state letter stands two characters
    // after it.
    size_t close_paren = stat->rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat->size() && (*stat)[close_paren + 2] == 'Z')
      return std::nullopt;
  }
  return pid;
}

// The environment variable forces a backend; with any other value, or none, the folder that
// systemd makes when it is the running init decides. lstat keeps a symbolic link from counting as
// that folder.
bool systemd_runs() {
  const char* forced = std::getenv("VELMORA_SC_BACKEND");
  if (forced && std::string_view(forced) == "supervised") return false;
  if (forced && std::string_view(forced) == "systemd") return true;
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// The instance of the tunnel template that runs the service: its name escaped as systemd escapes an
// instance ("$" and "-" as \x24 and \x2d), so the unit hands the record's exact name back (%I).
std::string unit_name(std::string_view name) {
  static const char* const kHex = "0123456789abcdef";
  std::string unit = "velmora-tunnel@";
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // A leading dot is escaped as well. A bare "-" must not pass as plain, because systemd turns
    // it into "/" when it unescapes %I.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 (c == '.' && i > 0);
    if (plain) {
      unit += static_cast<char>(c);
    } else {
      unit += "\\x";
      // High half first: "-" is 0x2d, so the shift gives 2 and the mask gives 13, written "2d".
      unit += kHex[c >> 4];
      unit += kHex[c & 15];
    }
  }
  return unit + ".service";
}

Result<ProcessOutput> run_tool(std::string program, std::vector<std::string> args) {
  ProcessRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  return process_runner().run(request);
}

// Any other word, "inactive" and "failed" among them, reads as stopped, and so does a systemctl
// that could not be run. A failed unit can therefore be started again.
State systemd_state(std::string_view name) {
  Result<ProcessOutput> shown =
      run_tool("systemctl", {"show", "--property=ActiveState", "--value", unit_name(name)});
  if (!shown.ok()) return State::stopped;
  std::string active(service::trim_white_space(shown->stdout_bytes));
  if (active == "active" || active == "reloading") return State::running;
  if (active == "activating") return State::start_pending;
  if (active == "deactivating") return State::stop_pending;
  return State::stopped;
}

State current_state(std::string_view name) {
  if (systemd_runs()) return systemd_state(name);
  // The state file counts only while its supervisor lives. One that was killed leaves its last
  // word behind, and a stale RUNNING would otherwise be reported.
  if (!live_supervisor(name)) return State::stopped;
  Result<std::string> text = service::read_shared_file(state_path(name));
  // A live supervisor whose state cannot be read is taken to be starting, as is one with an
  // unknown word.
  if (!text.ok()) return State::start_pending;
  std::string word(service::trim_white_space(*text));
  if (word == "RUNNING") return State::running;
  if (word == "STOP_PENDING") return State::stop_pending;
  if (word == "STOPPED") return State::stopped;
  return State::start_pending;
}

int query(std::string_view name) {
  if (!read_record(name)) return missing("EnumQueryServicesStatus:OpenService");
  State state = current_state(name);
  // Only the name and the state vary; the other lines are fixed text. The number is the State
  // value itself, so a running service shows "4  RUNNING".
  std::printf(
      "\nSERVICE_NAME: %s\n        TYPE               : 10  WIN32_OWN_PROCESS\n"
      "        STATE              : %d  %s\n        WIN32_EXIT_CODE    : 0  (0x0)\n"
      "        SERVICE_EXIT_CODE  : 0  (0x0)\n        CHECKPOINT         : 0x0\n        WAIT_HINT          : 0x0\n",
      std::string(name).c_str(), static_cast<int>(state), state_word(state));
  return kOk;
}

int create(std::string_view name, const std::vector<std::string>& options) {
  // Options come as pairs of separate arguments, such as "start=" followed by "auto", so an odd
  // count means that a key or a value is missing.
  if (options.size() % 2 != 0) return fail("CreateService", kInvalidParameter, "The parameter is incorrect.");
  if (auto existing = read_record(name))
    return existing->delete_pending ? fail("CreateService", kMarkedForDelete, "The specified service has been marked for deletion.")
                                    : fail("CreateService", kExists, "The specified service already exists.");
  ServiceRecord record;
  for (size_t i = 0; i < options.size(); i += 2) {
    // Keys match in any letter case, and the "=" belongs to the key. When a key is repeated, the
    // later value wins.
    std::string key = service::ascii_lower(options[i]);
    const std::string& value = options[i + 1];
    if (key == "binpath=") record.bin_path = value;
    else if (key == "displayname=") record.display_name = value;
    else if (key == "start=") record.start_type = value;
    else if (key == "depend=") record.depend = value;
    else if (key == "type=" || key == "error=") continue;
    else return fail("CreateService", kInvalidParameter, "The parameter is incorrect.");
  }
  // A command line that is missing or only blanks splits into no words, and a start would have
  // nothing to execute.
  if (split_command_line(record.bin_path).empty() || refused_value(record))
    return fail("CreateService", kInvalidParameter, "The parameter is incorrect.");
  if (!write_record(name, record).ok()) return fail("CreateService", kFailed, "The record could not be written.");
  std::printf("[SC] CreateService SUCCESS\n");
  return kOk;
}

int remove_service(std::string_view name) {
  auto record = read_record(name);
  if (!record) return missing("OpenService");
  if (record->delete_pending) return fail("DeleteService", kMarkedForDelete, "The specified service has been marked for deletion.");
  // A supervised service that is still active only gets its record marked, and supervise removes
  // the record once the child has ended. Under systemd no supervisor would come back to act on the
  // mark, so the record goes at once, as it does for a stopped service.
  bool active = current_state(name) != State::stopped;
  if (active && !systemd_runs()) {
    record->delete_pending = true;
    (void)write_record(name, *record);
  } else {
    remove_record(name);
    std::error_code ec;
    std::filesystem::remove(state_path(name), ec);
  }
  std::printf("[SC] DeleteService SUCCESS\n");
  return kOk;
}

// Changes the one member that the member pointer names and writes the whole record back, so the
// other fields and delete_pending keep their values. A refused value leaves the stored record as
// it was.
int set_field(std::string_view name, std::string ServiceRecord::*field, std::string value, const char* verb) {
  auto record = read_record(name);
  if (!record) return missing("OpenService");
  (*record).*field = std::move(value);
  if (refused_value(*record)) return fail(verb, kInvalidParameter, "The parameter is incorrect.");
  if (!write_record(name, *record).ok()) return fail(verb, kFailed, "The record could not be written.");
  std::printf("[SC] %s SUCCESS\n", verb);
  return kOk;
}

// Under systemd the tunnel runs as an instance of the template unit, confined as the unit file says;
// the unit runs "velmora-sc __run <name>", which takes the command line from the record.
int start_systemd(std::string_view name, const ServiceRecord&) {
  if (systemd_state(name) != State::stopped) return fail("StartService", kAlreadyRunning, "An instance of the service is already running.");
  (void)run_tool("systemctl", {"reset-failed", unit_name(name)});
  // With --no-block, success means that the job was queued, not that the service runs. The
  // reset-failed before it clears a failed unit's start counter, which could make systemd refuse
  // the start; its own result does not matter.
  Result<ProcessOutput> ran = run_tool("systemctl", {"start", "--no-block", unit_name(name)});
  if (!ran.ok() || !ran->success()) return fail("StartService", kFailed, "systemctl start failed.");
  return kOk;
}

// The template unit's command: the record's command line in velmora-sc's place, so the unit's main
// process (and its notifications) are the service's own.
int run_record(std::string_view name) {
  auto record = read_record(name);
  if (!record) return missing("StartService: OpenService");
  // execv takes the first word as a path and does not search PATH.
  std::vector<std::string> words = split_command_line(record->bin_path);
  if (words.empty()) return fail("StartService", kInvalidParameter, "The parameter is incorrect.");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // execv needs a null after the last argument. The other pointers lead into words, which must
  // stay unchanged until the call.
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only when execv failed, since on success it does not return.
  std::fprintf(stderr, "velmora-sc: %s could not be started: %s\n", words[0].c_str(), std::strerror(errno));
  return kFailed;
}

// The handler does no more than set this flag; supervise's loop does the file writing and
// signalling, which do not belong in a handler. sig_atomic_t is a type that a handler may write.
volatile sig_atomic_t g_stop_requested = 0;
void on_stop_signal(int) { g_stop_requested = 1; }

// The detached supervisor: runs the service's command line with a notification socket, keeps the
// state file current and cleans up when the service ends.
int supervise(std::string name) {
  // This is a freshly executed program with nothing of the starting call's memory, so the record
  // is read again.
  auto record = read_record(name);
  if (!record) return kFailed;
  std::vector<std::string> words = split_command_line(record->bin_path);
  // Installed before the fork, so a stop that arrives from here on is kept in the flag until there
  // is a child to pass it to.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // The child's notifications come through a socket file in the records' folder, which only the
  // services' account can write: no other user can take its name before the supervisor binds it
  // (an abstract name is anyone's to take).
  int notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string socket_name = (services_folder() / (std::to_string(::getpid()) + ".notify")).string();
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed address supplies: with Linux's
  // 108 bytes of sun_path, 107 characters fit.
  if (notify_fd < 0 || socket_name.size() >= sizeof address.sun_path) return kFailed;
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  // Counts the bytes before sun_path, the path and its zero: 2 + 40 + 1 = 43 for a path of 40
  // characters.
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_name.size() + 1);
  // A file left by a supervisor of the same process number that was killed.
  ::unlink(socket_name.c_str());
  // The kernel's sender credentials still tell the child's notifications from the rest.
  int pass_credentials = 1;
  // Credentials are switched on before the bind gives the socket a name, so no datagram can arrive
  // ahead of them; receive_notification drops any that has none.
  if (::setsockopt(notify_fd, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0 ||
      ::bind(notify_fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
      ::chmod(socket_name.c_str(), 0600) != 0) {
    ::unlink(socket_name.c_str());
    return kFailed;
  }

  // The child turns into the service itself with no process in between, so this one pid serves for
  // waiting, for signalling and for checking who sent a notification.
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", socket_name.c_str(), 1);
    // The signal mask survives execv. With SIGTERM left blocked, the service would not receive the
    // stop that the loop forwards.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execv would reset the handlers too, but until then a SIGTERM would only set the child's own
    // copy of the flag, which nothing there reads.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (child < 0) {
    ::unlink(socket_name.c_str());
    write_state(name, State::stopped);
    return kFailed;
  }
  bool forwarded = false;
  // Each pass forwards a pending stop, checks whether the child has ended and then waits up to 100
  // ms for a notification. That limit bounds how late a stop or the child's end is noticed.
  for (;;) {
    if (g_stop_requested && !forwarded) {
      write_state(name, State::stop_pending);
      ::kill(child, SIGTERM);
      // Keeps SIGTERM from being sent again on each pass, and keeps notified_state from going back
      // to RUNNING.
      forwarded = true;
    }
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs. The exit status is collected but
    // not used.
    if (::waitpid(child, &status, WNOHANG) == child) break;
    struct pollfd waiting {notify_fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) {
      char message[4096];
      ssize_t n = receive_notification(notify_fd, message, sizeof message, child);
      // 0 stands for a datagram that was dropped and a negative number for a failed read; the loop
      // goes on after either.
      if (n > 0) {
        if (auto state = notified_state(std::string_view(message, static_cast<size_t>(n)), forwarded))
          write_state(name, *state);
      }
    }
  }
  ::unlink(socket_name.c_str());
  // STOPPED is written before the pid file goes: this process is still alive, so a query in
  // between goes by the state file.
  write_state(name, State::stopped);
  std::error_code ec;
  std::filesystem::remove(pid_path(name), ec);
  // Read afresh, because a delete issued while the service ran set its mark only in the file, not
  // in the copy loaded at the start.
  if (auto latest = read_record(name); latest && latest->delete_pending) {
    remove_record(name);
    std::filesystem::remove(state_path(name), ec);
  }
  return kOk;
}

int start_supervised(std::string_view name, const char* self) {
  if (live_supervisor(name)) return fail("StartService", kAlreadyRunning, "An instance of the service is already running.");
  // The link gives the running program's full path, whatever name or relative path it was called
  // by.
  std::string own_path = std::filesystem::read_symlink("/proc/self/exe").string();
  // Written before the fork, so it replaces the last run's word and cannot overwrite anything the
  // new supervisor writes.
  write_state(name, State::start_pending);
  // execv keeps the process number, so the one fork returns here is the supervisor's and the
  // parent can record it.
  pid_t supervisor = ::fork();
  if (supervisor < 0) return fail("StartService", kFailed, "The supervisor could not be started.");
  if (supervisor == 0) {
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The copies made by dup2 do not inherit O_CLOEXEC, so they stay open across execv while
    // null_fd itself closes. The supervisor and its service thus do not hold on to the caller's
    // terminal or pipes.
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // live_supervisor looks for this word in the process's command line and sc_main dispatches on
    // it, so all three have to change together.
    std::string verb = "__supervise";
    std::string service_name(name);
    char* argv[] = {own_path.data(), verb.data(), service_name.data(), nullptr};
    ::execv(own_path.c_str(), argv);
    ::_exit(127);
  }
  (void)write_file_atomic(pid_path(name), std::to_string(supervisor), 0600);
  return kOk;
}

int start(std::string_view name, const char* self) {
  auto record = read_record(name);
  if (!record) return missing("StartService: OpenService");
  if (record->delete_pending) return fail("StartService", kMarkedForDelete, "The specified service has been marked for deletion.");
  int code = systemd_runs() ? start_systemd(name, *record) : start_supervised(name, self);
  // Success reports START_PENDING only; whether the service came up has to be asked with query.
  if (code == kOk) std::printf("\nSERVICE_NAME: %s\n        STATE              : 2  START_PENDING\n", std::string(name).c_str());
  return code;
}

int stop(std::string_view name) {
  if (!read_record(name)) return missing("ControlService: OpenService");
  if (current_state(name) == State::stopped) return fail("ControlService", kNotActive, "The service has not been started.");
  if (systemd_runs()) {
    Result<ProcessOutput> ran = run_tool("systemctl", {"stop", "--no-block", unit_name(name)});
    if (!ran.ok() || !ran->success()) return fail("ControlService", kFailed, "systemctl stop failed.");
  } else if (auto supervisor = live_supervisor(name)) {
    // The state is written before the signal. Afterwards the supervisor may already have written
    // STOPPED, which a late STOP_PENDING would overwrite.
    write_state(name, State::stop_pending);
    ::kill(*supervisor, SIGTERM);
  }
  std::printf("\nSERVICE_NAME: %s\n        STATE              : 3  STOP_PENDING\n", std::string(name).c_str());
  return kOk;
}

int usage() {
  std::fprintf(stderr, "usage: velmora-sc create|start|stop|delete|query|sidtype|description <service> [options]\n");
  return kInvalidParameter;
}

}  // namespace

int sc_main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string verb = argv[1];
  std::string name = argv[2];
  // Checked before any verb runs, because the name goes into file paths and unit names. The
  // internal verbs __supervise and __run pass through here too.
  if (!valid_service_name(name)) return fail("OpenService", kInvalidParameter, "The parameter is incorrect.");
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (verb == "__supervise") return supervise(name);
  if (verb == "__run" && rest.empty()) return run_record(name);
  if (verb == "query" && rest.empty()) return query(name);
  if (verb == "create") return create(name, rest);
  if (verb == "start" && rest.empty()) return start(name, argv[0]);
  if (verb == "stop" && rest.empty()) return stop(name);
  if (verb == "delete" && rest.empty()) return remove_service(name);
  if (verb == "sidtype" && rest.size() == 1) return set_field(name, &ServiceRecord::sid_type, rest[0], "ChangeServiceConfig2");
  if (verb == "description" && rest.size() == 1)
    return set_field(name, &ServiceRecord::description, rest[0], "ChangeServiceConfig2");
  // A known verb with the wrong number of arguments ends up here as well, since the count is part
  // of the conditions above.
  return usage();
}

}  // namespace velmora::sc

int main(int argc, char** argv) {
  // A Unix exit status keeps only eight bits, so 1060 returned directly would arrive as 36;
  // sc_exit_status stands between the codes and the shell.
  return velmora::service::sc_exit_status(velmora::sc::sc_main(argc, argv));
}
