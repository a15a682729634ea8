// Loopback listeners' owners through NETLINK_SOCK_DIAG (one dump of TCP listeners per family).
#include "desktop/src/command/listener_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/os_error.h"

namespace velmora::desktop {
namespace {

// Whether a listener bound to this address takes connections made to 127.0.0.1.
bool takes_loopback(uint8_t family, const uint32_t address[4]) {
  // The kernel reports addresses in network byte order, so the constants are converted rather than
  // the address. An address of 0 is the wildcard, which also takes loopback connections.
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == 0 || address[0] == loopback;
  // "::", or 127.0.0.1 or 0.0.0.0 in the IPv4-mapped form.
  if (address[0] != 0 || address[1] != 0) return false;
  // With the first three words zero, only "::" passes. "::1" has a last word of 1 and is refused,
  // as it takes no IPv4 connections.
  if (address[2] == 0) return address[3] == 0;
  return address[2] == htonl(0xffff) && (address[3] == 0 || address[3] == loopback);
}

// Closes the socket on every return path. Copying is deleted because two owners would close the
// same descriptor twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// 0, or the error number.
int add_listener_owners(uint8_t family, uint16_t port, std::vector<uid_t>& owners) {
  Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.get() < 0) return errno;
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns all sockets in the requested state instead of looking up one, so the port and
  // address are filtered below.
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask indexed by TCP state, hence the shift.
  message.request.idiag_states = 1u << TCP_LISTEN;
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) < 0)
    return errno;
  // The buffer is read through `nlmsghdr` pointers, so it needs that type's alignment.
  alignas(struct nlmsghdr) char buffer[32768];
  // A dump may span several datagrams; only NLMSG_DONE ends it successfully.
  for (;;) {
    ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The value is copied before the descriptor's destructor runs, so its close cannot change
      // the number returned.
      return errno;
    }
    // An end before NLMSG_DONE counts as a failure, so a partial list is not taken for a complete
    // one.
    if (got == 0) return EIO;
    int left = static_cast<int>(got);
    for (auto* part = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
      if (part->nlmsg_type == NLMSG_DONE) return 0;
      if (part->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const struct nlmsgerr*>(NLMSG_DATA(part));
        // Netlink carries error numbers negated: -13 becomes 13. Zero or a positive value becomes
        // EIO, because returning 0 would read as success.
        return failure->error < 0 ? -failure->error : EIO;
      }
      // The length is checked before the payload is viewed as `inet_diag_msg`.
      if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY || part->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
        continue;
      const auto* listener = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(part));
      // The port arrives in network byte order and `port` is in host order.
      if (ntohs(listener->id.idiag_sport) != port || !takes_loopback(listener->idiag_family, listener->id.idiag_src))
        continue;
      owners.push_back(static_cast<uid_t>(listener->idiag_uid));
    }
  }
}

}  // namespace

Result<std::vector<uid_t>> loopback_listener_owners(uint16_t port) {
  std::vector<uid_t> owners;
  if (int failed = add_listener_owners(AF_INET, port, owners)) return os_error(failed).context("read the TCP listeners");
  // Without IPv6 in the kernel nobody listens there.
  if (int failed = add_listener_owners(AF_INET6, port, owners); failed && failed != ENOENT && failed != EAFNOSUPPORT)
    return os_error(failed).context("read the TCP listeners");
  // One user listening on both families appears twice.
  return owners;
}

// Refuses on doubt: an unreadable list, an empty one or a single foreign owner each give an error.
// With owner 1000 and listeners of 1000 and 1001, the call fails and names 1001.
Status check_loopback_listener(uint16_t port, uid_t owner) {
  const std::string place = "127.0.0.1:" + std::to_string(port);
  auto owners = loopback_listener_owners(port);
  if (!owners.ok())
    return std::move(owners).error().context("cannot tell who listens on " + place + "; the token was not sent");
  if (owners->empty()) return Error("nothing listens on " + place + "; the token was not sent");
  for (uid_t found : *owners)
    if (found != owner)
      return Error("the listener on " + place + " belongs to uid " + std::to_string(found) + ", not to the services' uid " +
                   std::to_string(owner) + "; the token was not sent");
  return {};
}

}  // namespace velmora::desktop
