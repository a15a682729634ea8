// The start/stop cycle of a tunnel service through velmora-sc, for both services: the protected
// configuration file, install (stop, delete, create, SID, description), start, the wait for RUNNING
// that follows the tunnel process, stop with its wait, delete, and the tunnel role that runs the
// tunnel library. Each service names its tunnel and words its failures through `TunnelTexts`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service_common/src/sc_runner.h"
#include "service_common/src/service_host.h"
#include "service_common/src/tunnel_library.h"

namespace velmora::service {

// What callers see of one tunnel's cycle; every member is a failure's context unless it says else.
struct TunnelTexts {
  // Looking for the tunnel library beside the executable.
  const char* resolve_executable;
  const char* no_executable_folder;  // the message when the executable has no folder
  const char* library_missing;       // the message, followed by the library's path
  // The protected configuration file.
  const char* create_config_folder;
  const char* protect_failed;  // the message when protecting fails, under `protect_config`
  const char* protect_config;
  const char* write_config;
  // The service manager steps.
  const char* stop;
  const char* remove;
  const char* resolve_install_executable;
  const char* install;
  const char* display_name;  // DisplayName= of the created service, not a failure
  const char* set_sid;
  const char* description;  // none set when null
  const char* set_description;
  const char* start;
  const char* tunnel;        // "<tunnel> did not reach Running"
  const char* wait_running;  // context of that failure
  // The tunnel role.
  const char* resolve_role_executable;
  const char* tunnel_failed;  // the message when the tunnel library reports a failure
};

// How long a start is waited for: `not_starting_limit` while the tunnel has not been seen starting,
// `starting_limit` once it has (its own steps are bounded, so this only stops a hung process). A
// tunnel found Stopped or Missing after it was seen starting has ended and fails at once; with
// `ended_before_starting` so does one found so before.
struct RunningWait {
  std::chrono::seconds not_starting_limit{20};
  std::chrono::seconds starting_limit{20};
  bool ended_before_starting = true;
};

// One tunnel service: the runner, its service name, the executable whose tunnel role it runs
// (empty: the running one), its texts and its start wait.
struct TunnelService {
  const ScRunner& sc;
  std::string_view service_name;
  std::string_view executable;
  const TunnelTexts& texts;
  RunningWait running_wait;
};

// "<data_dir>/tunnels/<tunnel_name>.conf.dpapi".
std::filesystem::path tunnel_config_path(const std::filesystem::path& data_dir, std::string_view tunnel_name);

// Creates the data folder and "tunnels" in it as shared folders, protects `text` with the key in
// `protection_key_file` and replaces the file atomically (0600).
Status write_tunnel_config(const std::filesystem::path& config_path, std::string_view text,
                           const std::filesystem::path& protection_key_file, const TunnelTexts& texts);

// Fails with `library_missing` and the path when the tunnel library is not beside the executable.
Status check_tunnel_library(const TunnelService& tunnel);

// "stop", accepting a service that is missing or not running; after a stop that was carried out,
// waits up to 15 seconds for Stopped. Running out of time is no failure: a delete goes on anyway.
Status stop_tunnel_service(const TunnelService& tunnel);
// "delete", accepting a service that is missing or already marked for deletion.
Status delete_tunnel_service(const TunnelService& tunnel);
// Stops and deletes what is there, then creates the service to run "<exe>" --run-tunnel "<config>"
// and sets its SID type and, where there is one, its description.
Status install_tunnel_service(const TunnelService& tunnel, const std::filesystem::path& config_path);
// "start"; true when the service was already running.
Result<bool> start_tunnel_service(const TunnelService& tunnel);
// Polls every 500 ms through the replaceable clock and sleeper, as `running_wait` says.
Status wait_for_tunnel_running(const TunnelService& tunnel);
// The state once the service is no longer starting or stopping, waited for up to `limit`.
TunnelServiceState settled_tunnel_service_state(const TunnelService& tunnel,
                                                std::chrono::seconds limit = std::chrono::seconds(300));

// The tunnel role: runs the tunnel library beside the executable on the configuration until the
// tunnel ends; what the library says on standard error also goes to `log_line`, line by line.
Status run_tunnel(const TunnelService& tunnel, const std::string& config_path, const TunnelLogLine& log_line = {});
// The same as a process's role: 0 after success; otherwise the failure goes to `log_failure` and
// to standard error, and 1.
int run_tunnel_role(const TunnelService& tunnel, const std::string& config_path,
                    const std::function<void(std::string_view)>& log_failure, const TunnelLogLine& log_line = {});

// The roles of a service program by its command line.
enum class ProcessRole { tunnel, service, console };

struct RoleChoice {
  ProcessRole role = ProcessRole::console;
  std::string config_path;  // the tunnel role's configuration path, exactly as passed
};

// `args` holds the program path first. "--run-tunnel" counts only as the second of exactly three;
// otherwise "--run-service" anywhere; comparisons exact.
RoleChoice choose_role(const std::vector<std::string>& args);

// One service program: the service manager's name, the text a console start prints, the tunnel
// role (0 or 1) and the service main.
struct ServiceProgram {
  std::string_view service_name;
  const char* console_text;
  std::function<int(const std::string& config_path)> run_tunnel_role;
  ServiceMain run_service;
};

// Runs the role the command line chooses; returns the exit code.
int service_program_main(const std::vector<std::string>& args, const ServiceProgram& program);

}  // namespace velmora::service
