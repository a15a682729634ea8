// Finding the auto_unmount watchdog of a mount and ending it. libfuse gives out neither the
// watchdog's process nor this process's end of its socket, so both are told apart from what the mount
// added: a fusermount3 child naming the mount point, and a socket whose peer the kernel's socket
// diagnostics place outside this process.
#include "platform/fuse/mount_watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

// The socket inode behind each descriptor in a /proc fd folder; empty when it cannot be read.
std::map<int, ino_t> sockets_in(const std::string& fd_folder) {
  std::map<int, ino_t> sockets;
  DIR* folder = ::opendir(fd_folder.c_str());
  if (!folder) return sockets;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) sockets[static_cast<int>(fd)] = static_cast<ino_t>(inode);
  }
  ::closedir(folder);
  return sockets;
}

// Empty when the file cannot be read, as when its process ended meanwhile (a read of its /proc files
// then fails with ESRCH, which a stream buffer would throw).
std::string read_whole(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// This process's fusermount3 children: pid and command line (empty once one has ended).
std::map<pid_t, std::string> helper_children() {
  std::map<pid_t, std::string> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    const std::string stat = read_whole(base + "/stat");
    // "pid (name) state parent ...", where the name may hold anything.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat.compare(open + 1, close - open - 1, "fusermount3") != 0) continue;
    if (std::atoi(stat.c_str() + close + 4) != self) continue;
    found[static_cast<pid_t>(pid)] = read_whole(base + "/cmdline");
  }
  ::closedir(proc);
  return found;
}

// The inode of the socket at the other end of the Unix socket `inode`, from the kernel's socket
// diagnostics; none where they do not answer.
std::optional<ino_t> unix_peer(ino_t inode) {
  const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (link < 0) return std::nullopt;
  struct {
    struct nlmsghdr header;
    struct unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = static_cast<__u32>(inode);
  ask.request.udiag_show = UDIAG_SHOW_PEER;
  ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;  // any socket of that inode
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  std::optional<ino_t> peer;
  if (::sendto(link, &ask, sizeof ask, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(struct nlmsghdr) char reply[4096];
    ssize_t got;
    while ((got = ::recv(link, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
    }
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<struct nlmsghdr*>(reply); got > 0 && NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(struct unix_diag_msg)))
        break;
      const auto* found = static_cast<const struct unix_diag_msg*>(NLMSG_DATA(message));
      if (found->udiag_ino != inode) continue;
      int attributes_left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *found));
      for (auto* attribute = reinterpret_cast<struct rtattr*>(const_cast<struct unix_diag_msg*>(found) + 1);
           RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32))
          peer = *static_cast<const __u32*>(RTA_DATA(attribute));
      }
    }
  }
  ::close(link);
  return peer;
}

}  // namespace

WatchdogBaseline watchdog_baseline() {
  WatchdogBaseline baseline;
  baseline.sockets = sockets_in("/proc/self/fd");
  for (const auto& [pid, command] : helper_children()) baseline.helpers.insert(pid);
  return baseline;
}

std::optional<MountWatchdog> find_mount_watchdog(const WatchdogBaseline& before,
                                                 const std::filesystem::path& mount_point) {
  // The mount's own fusermount3: its command line ends with "--" and the mount point, and it was not
  // there before.
  const std::string tail = std::string("--") + '\0' + mount_point.string() + '\0';
  pid_t helper = -1;
  for (const auto& [pid, command] : helper_children()) {
    if (before.helpers.contains(pid) || !command.ends_with(tail) || command.find("auto_unmount") == std::string::npos)
      continue;
    if (helper != -1) return std::nullopt;
    helper = pid;
  }
  if (helper == -1) return std::nullopt;

  const std::map<int, ino_t> ours = sockets_in("/proc/self/fd");
  std::set<ino_t> our_inodes;
  for (const auto& [fd, inode] : ours) our_inodes.insert(inode);
  // Readable only where this process may look into the watchdog's (root, or a fusermount3 that is
  // not set-user-ID); elsewhere a peer outside this process has to do.
  std::set<ino_t> helper_inodes;
  for (const auto& [fd, inode] : sockets_in("/proc/" + std::to_string(helper) + "/fd")) helper_inodes.insert(inode);

  int socket = -1;
  for (const auto& [fd, inode] : ours) {
    auto earlier = before.sockets.find(fd);
    if (earlier != before.sockets.end() && earlier->second == inode) continue;
    std::optional<ino_t> peer = unix_peer(inode);
    if (!peer || our_inodes.contains(*peer)) continue;
    if (!helper_inodes.empty() && !helper_inodes.contains(*peer)) continue;
    if (socket != -1) return std::nullopt;
    socket = fd;
  }
  if (socket == -1) return std::nullopt;
  // libfuse leaves it inheritable: a program started later would hold the watchdog off.
  ::fcntl(socket, F_SETFD, FD_CLOEXEC);
  return MountWatchdog{helper, socket, ours.at(socket)};
}

void end_mount_watchdog(const MountWatchdog& watchdog) {
  // Closed only while the number still holds that socket: a libfuse that closes its end itself may
  // have left the number to another file by now.
  struct stat held {};
  if (watchdog.socket >= 0 && ::fstat(watchdog.socket, &held) == 0 && held.st_ino == watchdog.socket_inode)
    ::close(watchdog.socket);
  if (watchdog.pid > 0) {
    std::thread([pid = watchdog.pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

}  // namespace velmora::platform
