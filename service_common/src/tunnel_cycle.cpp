// A tunnel service's steps through velmora-sc, its protected configuration, its waits on the
// replaceable clock and sleeper, and the program roles both services share.
#include "service_common/src/tunnel_cycle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "platform/data_protection.h"
#include "service_common/src/shared_folder.h"
#include "service_common/src/tunnel_library.h"

namespace velmora::service {
namespace {

constexpr auto kStatePoll = std::chrono::milliseconds(500);
// Seconds that a stop waits for the service to reach Stopped before going on regardless.
constexpr int kStopLimitSeconds = 15;

// `accepted` lists the exit codes that are not errors for this step. The caller gets the code back
// in the output and can still tell them apart, as the stop and start steps do.
Result<ScOutput> sc(const TunnelService& tunnel, std::vector<std::string> args, std::initializer_list<int> accepted,
                    const char* context) {
  return run_sc(tunnel.sc, args, accepted).context(context);
}

Result<std::string> tunnel_executable(const TunnelService& tunnel) {
  if (!tunnel.executable.empty()) return std::string(tunnel.executable);
  return current_executable_path();
}

// The tunnel library is looked for beside this executable, both in the check and when the tunnel
// runs. A bare file name has no parent path and is an error, rather than a lookup in the working
// directory.
Result<std::filesystem::path> tunnel_executable_folder(const TunnelService& tunnel, const char* resolve_context) {
  std::string exe = VEL_TRY_CTX(tunnel_executable(tunnel), resolve_context);
  std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  if (folder.empty()) return Error(tunnel.texts.no_executable_folder);
  return folder;
}

bool pending(TunnelServiceState state) {
  return state == TunnelServiceState::StartPending || state == TunnelServiceState::StopPending;
}

// Missing counts as ended because a service that has been deleted will not come up either.
bool ended(TunnelServiceState state) {
  return state == TunnelServiceState::Stopped || state == TunnelServiceState::Missing;
}

}  // namespace

std::filesystem::path tunnel_config_path(const std::filesystem::path& data_dir, std::string_view tunnel_name) {
  return data_dir / "tunnels" / (std::string(tunnel_name) + ".conf.dpapi");
}

Status write_tunnel_config(const std::filesystem::path& config_path, std::string_view text,
                           const std::filesystem::path& protection_key_file, const TunnelTexts& texts) {
  // The data folder goes first, then "tunnels" inside it. Ensuring only the inner one would create
  // a missing data folder as a mere parent, with mode 0755 and without the shared group, instead
  // of 0750.
  Status folders = ensure_shared_folder(config_path.parent_path().parent_path());
  if (folders.ok()) folders = ensure_shared_folder(config_path.parent_path());
  if (!folders.ok()) return std::move(folders).error().context(texts.create_config_folder);
  Result<std::string> blob = platform::protect_data(text, protection_key_file);
  // The cause from the protection layer is dropped; the caller sees the service's own text.
  if (!blob.ok()) return Error(texts.protect_failed).context(texts.protect_config);
  // With 0600 there are no group bits, so the shared group gets no access to the configuration,
  // unlike the token files.
  Status written = write_shared_file_atomic(config_path, *blob, 0600);
  if (!written.ok()) return std::move(written).error().context(texts.write_config);
  return {};
}

Status check_tunnel_library(const TunnelService& tunnel) {
  std::filesystem::path folder = VEL_TRY(tunnel_executable_folder(tunnel, tunnel.texts.resolve_executable));
  std::filesystem::path library = folder / kTunnelLibraryFile;
  struct stat info {};
  // Tests only that something exists at the path; whether it loads shows when the tunnel runs.
  if (::stat(library.c_str(), &info) != 0) return Error(tunnel.texts.library_missing + library.string());
  return {};
}

Status stop_tunnel_service(const TunnelService& tunnel) {
  std::string name(tunnel.service_name);
  ScOutput stopped =
      VEL_TRY(sc(tunnel, {"stop", name}, {0, kScServiceDoesNotExist, kScServiceNotActive}, tunnel.texts.stop));
  // A service that does not exist or is not active has nothing to wait for. After an accepted stop
  // the wait's result is ignored, so success here means that the stop was asked for, not that the
  // service has ended.
  if (stopped.exit_code != 0) return {};
  (void)wait_for_tunnel_service_state(tunnel.sc, name, TunnelServiceState::Stopped, kStopLimitSeconds);
  return {};
}

// A service that is absent or already marked for deletion counts as deleted, which lets an install
// start on a machine that never had one.
Status delete_tunnel_service(const TunnelService& tunnel) {
  VEL_TRY(sc(tunnel, {"delete", std::string(tunnel.service_name)},
             {0, kScServiceDoesNotExist, kScServiceMarkedForDelete}, tunnel.texts.remove));
  return {};
}

Status install_tunnel_service(const TunnelService& tunnel, const std::filesystem::path& config_path) {
  // Any earlier service of this name is stopped and deleted first, so the create below always
  // carries the present executable and configuration path. A failure after the create leaves the
  // new service registered; the next install removes it in the same way.
  VEL_CHECK(stop_tunnel_service(tunnel));
  VEL_CHECK(delete_tunnel_service(tunnel));
  const TunnelTexts& texts = tunnel.texts;
  std::string name(tunnel.service_name);
  std::string exe = VEL_TRY_CTX(tunnel_executable(tunnel), texts.resolve_install_executable);
  // The quotes keep a path with spaces in one argument. choose_role takes the tunnel role only for
  // exactly three arguments, so a split path would not start the tunnel.
  std::string command_line = "\"" + exe + "\" --run-tunnel \"" + config_path.string() + "\"";
  VEL_TRY(sc(tunnel,
             {"create", name, "binPath=", command_line, "start=", "demand", "type=", "own", "error=", "normal",
              "DisplayName=", texts.display_name, "depend=", "Nsi/TcpIp"},
             {0}, texts.install));
  VEL_TRY(sc(tunnel, {"sidtype", name, "unrestricted"}, {0}, texts.set_sid));
  if (texts.description) VEL_TRY(sc(tunnel, {"description", name, texts.description}, {0}, texts.set_description));
  return {};
}

Result<bool> start_tunnel_service(const TunnelService& tunnel) {
  ScOutput started = VEL_TRY(
      sc(tunnel, {"start", std::string(tunnel.service_name)}, {0, kScServiceAlreadyRunning}, tunnel.texts.start));
  // True when the service was already running, false when this call started it. False does not yet
  // mean Running; wait_for_tunnel_running waits for that.
  return started.exit_code == kScServiceAlreadyRunning;
}

Status wait_for_tunnel_running(const TunnelService& tunnel) {
  const RunningWait& wait = tunnel.running_wait;
  auto start = clock().now();
  bool seen_starting = false;
  for (;;) {
    // Both limits count from the same start. With limits of 10 s before and 60 s after
    // StartPending, a service first seen starting at 4 s has until 60 s, not 64 s. The switch is
    // one way: `seen_starting` is not cleared if the state changes again.
    if (clock().now() - start >= (seen_starting ? wait.starting_limit : wait.not_starting_limit)) break;
    TunnelServiceState state = query_tunnel_service_state(tunnel.sc, tunnel.service_name);
    if (state == TunnelServiceState::Running) return {};
    // Stopped or Missing before any StartPending may just mean that the start has not shown yet.
    // Unless `ended_before_starting` is set, such answers are polled further until the shorter of
    // the two waits runs out.
    if (state == TunnelServiceState::StartPending) {
      seen_starting = true;
    } else if ((seen_starting || wait.ended_before_starting) && ended(state)) {
      // The tunnel process ended before it came up; waiting longer cannot change that.
      break;
    }
    sleeper().sleep_for(kStatePoll);
  }
  return Error(std::string(tunnel.texts.tunnel) + " did not reach " +
               std::string(tunnel_service_state_name(TunnelServiceState::Running)))
      .context(tunnel.texts.wait_running);
}

TunnelServiceState settled_tunnel_service_state(const TunnelService& tunnel, std::chrono::seconds limit) {
  auto start = clock().now();
  TunnelServiceState state = query_tunnel_service_state(tunnel.sc, tunnel.service_name);
  // The state is returned even if still pending when the limit is reached, so callers must handle
  // that. With a limit of 1 s and instant queries, a service that stays pending is asked at 0, 0.5
  // and 1 s.
  while (pending(state) && clock().now() - start < limit) {
    sleeper().sleep_for(kStatePoll);
    state = query_tunnel_service_state(tunnel.sc, tunnel.service_name);
  }
  return state;
}

Status run_tunnel(const TunnelService& tunnel, const std::string& config_path, const TunnelLogLine& log_line) {
  std::filesystem::path folder = VEL_TRY(tunnel_executable_folder(tunnel, tunnel.texts.resolve_role_executable));
  return run_tunnel_library(folder / kTunnelLibraryFile, config_path, tunnel.texts.tunnel_failed, log_line);
}

int run_tunnel_role(const TunnelService& tunnel, const std::string& config_path,
                    const std::function<void(std::string_view)>& log_failure, const TunnelLogLine& log_line) {
  Status ran = run_tunnel(tunnel, config_path, log_line);
  if (ran.ok()) return 0;
  // The failure goes both to the caller's log and to standard error; the process then ends with 1.
  log_failure(ran.error().full());
  std::fprintf(stderr, "%s\n", ran.error().full().c_str());
  return 1;
}

RoleChoice choose_role(const std::vector<std::string>& args) {
  // Needs the program name, the switch and the path, and nothing more. A missing path or an extra
  // argument falls through to the tests below, while --run-service is accepted at any position.
  if (args.size() == 3 && args[1] == "--run-tunnel") return {ProcessRole::tunnel, args[2]};
  if (std::find(args.begin(), args.end(), "--run-service") != args.end()) return {ProcessRole::service, {}};
  return {};
}

int service_program_main(const std::vector<std::string>& args, const ServiceProgram& program) {
  RoleChoice choice = choose_role(args);
  switch (choice.role) {
    case ProcessRole::tunnel:
      return program.run_tunnel_role(choice.config_path);
    case ProcessRole::service: {
      // An error of the dispatcher itself becomes exit code 1; otherwise the code it returns is
      // the program's.
      Result<int> code = start_service_dispatcher(program.service_name, program.run_service);
      if (!code.ok()) {
        std::fprintf(stderr, "%s\n", code.error().full().c_str());
        return 1;
      }
      return *code;
    }
    case ProcessRole::console:
      std::fputs(program.console_text, stderr);
      return 0;
  }
  return 0;
}

}  // namespace velmora::service
