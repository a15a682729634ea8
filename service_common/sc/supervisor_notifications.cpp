// The supervisor's reading of its service's notifications.
#include "service_common/sc/supervisor_notifications.h"

#include <sys/socket.h>

#include <cstring>

namespace velmora::sc {

// Turns states into words and the service's datagrams into states. A caller first passes the
// socket to receive_notification, which lets bytes through only when the kernel's credentials name
// the expected process, and then gives those bytes to notified_state.
const char* state_word(State state) {
  switch (state) {
    case State::stopped: return "STOPPED";
    case State::start_pending: return "START_PENDING";
    case State::stop_pending: return "STOP_PENDING";
    case State::running: return "RUNNING";
  }
  return "STOPPED";
}

ssize_t receive_notification(int fd, char* buffer, size_t size, pid_t sender) {
  struct iovec part {buffer, size};
  // CMSG_FIRSTHDR reads a cmsghdr at the start of this buffer, hence the alignment.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr header {};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  if (n <= 0) return n;
  for (struct cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_CREDENTIALS) continue;
    struct ucred credentials {};
    std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
    return credentials.pid == sender ? n : 0;
  }
  return 0;
}

// A datagram holding both lines counts as stopping, since that is tested first. After a forwarded
// stop, a late READY=1 changes nothing.
std::optional<State> notified_state(std::string_view text, bool stop_forwarded) {
  if (text.find("STOPPING=1") != std::string_view::npos) return State::stop_pending;
  if (text.find("READY=1") != std::string_view::npos && !stop_forwarded) return State::running;
  return std::nullopt;
}

}  // namespace velmora::sc
