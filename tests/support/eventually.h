// Waits for work on real threads and processes, not on a test clock: polls a condition until it holds
// or the limit passes. A wait that succeeds ends as soon as the condition holds; the limit only keeps
// a fault from hanging the test, so callers give one that a loaded machine never reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::testing {

// True once `done()` holds; false when it still does not after `limit`, asked once more at the end.
// `pause` is the sleep between polls.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  return done();
}

}  // namespace velmora::testing
