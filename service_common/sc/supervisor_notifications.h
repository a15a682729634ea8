// What velmora-sc's supervisor learns from the service it runs: the states it reports in the
// state file, and the notification datagrams the service sends on its socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::sc {

enum class State { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING".
const char* state_word(State state);

// One notification datagram from a socket with SO_PASSCRED; 0 when it did not come from `sender`
// (another process, or no credentials), which is then dropped unread.
ssize_t receive_notification(int fd, char* buffer, size_t size, pid_t sender);

// The state a notification moves the service to: STOP_PENDING for "STOPPING=1", else RUNNING for
// "READY=1" unless a stop was already passed on; none for anything else.
std::optional<State> notified_state(std::string_view text, bool stop_forwarded);

}  // namespace velmora::sc
