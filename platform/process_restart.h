// Restarting the running program in place, with the same arguments.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// Replaces the process with a fresh run of its own executable and `argv`; returns only on failure,
// after a line on standard error, with the exit status to end with (101).
int restart_current_process(std::vector<std::string> argv);

}  // namespace velmora::platform
