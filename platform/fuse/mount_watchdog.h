// The fusermount3 process that libfuse leaves beside a mount made with auto_unmount. It waits on a
// socket whose other end libfuse keeps in this process and never closes, and takes the mount down when
// that end closes. Found as the mount comes up and ended with its unmount, so a remount in the same
// process (a sign-out and sign-in, a new drive folder) leaves none behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace velmora::platform {

// What this process had just before a mount: its sockets (descriptor to inode) and its fusermount3
// children.
struct WatchdogBaseline {
  std::map<int, ino_t> sockets;
  std::set<pid_t> helpers;
};

WatchdogBaseline watchdog_baseline();

struct MountWatchdog {
  pid_t pid = -1;
  int socket = -1;  // this process's end, close-on-exec once found
  ino_t socket_inode = 0;
};

// The watchdog that the mount on `mount_point` started since `before`, with this process's end of its
// socket: a socket new since then whose peer lies outside this process (and in the watchdog, where its
// descriptors can be read). None unless exactly one socket and one watchdog fit.
std::optional<MountWatchdog> find_mount_watchdog(const WatchdogBaseline& before,
                                                 const std::filesystem::path& mount_point);

// Closes this process's end: the watchdog takes the mount down only if it is still listed with its
// server gone, and exits. It is reaped on a thread of its own, so no caller waits on it.
void end_mount_watchdog(const MountWatchdog& watchdog);

}  // namespace velmora::platform
