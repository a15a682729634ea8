// Waits on a real process: polls a condition for as long as the process lives, so a loaded machine
// only makes the wait longer (CTest's time-out is the one outer limit), and a process that ends
// stops the wait at once.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace velmora::testing {

// True once `done()` holds; false when the child `pid` ended first (it is then reaped).
template <typename Condition>
bool wait_while_running(pid_t pid, Condition done) {
  for (;;) {
    if (done()) return true;
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::testing
