// Running the service manager front (velmora-sc, the stand-in for sc.exe) with a fixed list of
// accepted exit codes, and reading a tunnel service's state from its "query" answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::service {

inline constexpr int kScServiceAlreadyRunning = 1056;
inline constexpr int kScServiceDoesNotExist = 1060;
inline constexpr int kScServiceNotActive = 1062;
inline constexpr int kScServiceMarkedForDelete = 1072;

// Exit statuses on Linux carry 8 bits, so velmora-sc exits with the low byte of the Windows code
// and the runner reads it back through this fixed table (the low bytes are all distinct).
int sc_exit_status(int windows_code);
int sc_windows_code(int exit_status);

struct ScOutput {
  std::string stdout_text;  // decoded as UTF-8 with replacement, not trimmed
  int32_t exit_code = 0;
};

// How one service runs the tool and words its failures.
struct ScRunner {
  std::string program;            // path of velmora-sc, or a bare name looked up on PATH
  std::string start_failure;      // context when the program cannot be run
  bool parenthesised_code = false;  // "failed (code N): " rather than "failed with code N: "
};

// velmora-sc beside the running executable when it is there, else the bare name.
std::string default_sc_program();

// Runs the tool with the arguments (each one argument, no shell) and an empty standard input.
// An exit code outside `accepted` fails with "sc.exe <args joined by blanks> failed with code N:
// <trimmed stdout> <trimmed stderr>" (or the parenthesised form).
Result<ScOutput> run_sc(const ScRunner& runner, const std::vector<std::string>& args, std::initializer_list<int> accepted);

enum class TunnelServiceState { Missing, Stopped, StartPending, StopPending, Running, Other };

// "Missing", "Stopped", "StartPending", "StopPending", "Running", "Other".
std::string_view tunnel_service_state_name(TunnelServiceState state);

// The state a successful "query" answer names: its text in upper case is searched for RUNNING,
// START_PENDING, STOP_PENDING, STOPPED in that order; none gives Other.
TunnelServiceState parse_sc_query_state(std::string_view stdout_text);

// "query <name>" accepting 0 and 1060: 1060 is Missing, any failure Other. Never fails.
TunnelServiceState query_tunnel_service_state(const ScRunner& runner, std::string_view service_name);

// Polls the state every 500 ms (through the replaceable clock and sleeper) until it is `wanted`
// (true) or `limit_seconds` whole seconds have passed (false). A wait for Running ends at once
// (false) when the service is Stopped or Missing: it ended before it got there.
bool wait_for_tunnel_service_state(const ScRunner& runner, std::string_view service_name, TunnelServiceState wanted,
                                   int limit_seconds);

}  // namespace velmora::service
