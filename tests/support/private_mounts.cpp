// The private mount namespace of a test thread: unshare on the way in, setns on the way out.
#include "tests/support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora::testing {

PrivateMounts::PrivateMounts() {
  // Per thread: unsharing the namespace gives this thread a file system context of its own, so the
  // test program's other threads stay where they were.
  home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home_ >= 0 && cwd_ >= 0 && ::unshare(CLONE_NEWNS) == 0) {
    // Nothing mounted here may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0) return;
    leave();
  }
  if (home_ >= 0) ::close(home_);
  if (cwd_ >= 0) ::close(cwd_);
  home_ = cwd_ = -1;
}

void PrivateMounts::leave() {
  (void)::setns(home_, CLONE_NEWNS);
  // Left elsewhere, the thread's later tests would resolve relative paths against the wrong folder.
  if (::fchdir(cwd_) != 0) ADD_FAILURE() << "cannot go back to the working folder: errno " << errno;
}

PrivateMounts::~PrivateMounts() {
  if (home_ < 0) return;
  leave();
  ::close(home_);
  ::close(cwd_);
}

}  // namespace velmora::testing
