// Another local user's actions in a test: a child process that drops to an unused uid (65534) and
// its group before it acts. Needs root; the action runs after fork, so it makes system calls only.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

inline constexpr uid_t kOtherUid = 65534;

// In a child just forked: becomes the other user, its groups dropped; false when the switch failed.
inline bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0;
}

// The action's exit status (0 for success by convention), 2 when the switch failed, -1 when no
// child could be made.
template <class Action>
int run_as_other_user(Action action) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!become_other_user()) ::_exit(2);
    ::_exit(action());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace velmora::testing
