// Feeds arbitrary datagrams to velmora-sc's supervisor as its service's notifications: through a
// real socket with sender credentials, from the awaited sender or another one, and the state each
// moves the service to.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service_common/sc/supervisor_notifications.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::sc;
  if (size == 0) return 0;
  const bool from_sender = data[0] & 1;
  const bool stop_forwarded = data[0] & 2;
  std::string_view datagram(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Larger than a datagram the supervisor takes whole, so a cut one is seen too.
  if (datagram.size() > 8192) return 0;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int on = 1;
  if (::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::send(pair[0], datagram.data(), datagram.size(), MSG_DONTWAIT) != static_cast<ssize_t>(datagram.size())) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  char message[4096];
  pid_t sender = from_sender ? ::getpid() : ::getpid() + 1;
  ssize_t n = receive_notification(pair[1], message, sizeof message, sender);
  ::close(pair[0]);
  ::close(pair[1]);

  size_t expected = from_sender ? std::min(datagram.size(), sizeof message) : 0;
  if (n != static_cast<ssize_t>(expected)) std::abort();
  if (n > 0) {
    std::string_view text(message, static_cast<size_t>(n));
    if (text != datagram.substr(0, expected)) std::abort();
    std::optional<State> state = notified_state(text, stop_forwarded);
    // A stop already passed on is never undone by a late READY=1.
    if (stop_forwarded && state == State::running) std::abort();
    if (state) (void)state_word(*state);
  }
  return 0;
}
