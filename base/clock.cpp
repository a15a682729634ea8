// The real clock and sleeper, and the test stand-ins.
#include "base/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock g_system_clock;
RealSleeper g_real_sleeper;
// Plain pointers that own nothing: what ScopedTime installs must live for as long as it stays
// installed.
std::atomic<const Clock*> g_clock{&g_system_clock};
std::atomic<Sleeper*> g_sleeper{&g_real_sleeper};
// One mutex for the state of all ManualClock and RecordingSleeper objects.
std::mutex g_manual_mutex;

// Integer division cuts toward zero, so one is taken off when a remainder is left and the signs
// differ: -1500 / 1000 gives -1, then -2, while -2000 / 1000 stays -2.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

const Clock& clock() { return *g_clock.load(); }
Sleeper& sleeper() { return *g_sleeper.load(); }

int64_t unix_millis_now() {
  auto d = clock().now().time_since_epoch();
  // The cast also cuts toward zero, which for a time before 1970 lands later than d: -1.5 ms
  // becomes -1, is found greater, and ends as -2.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() -
         (std::chrono::duration_cast<std::chrono::milliseconds>(d) > d ? 1 : 0);
}

int64_t unix_seconds_now() { return floor_div(unix_millis_now(), 1000); }

ManualClock ManualClock::at_unix_seconds(int64_t seconds) {
  return ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(g_manual_mutex);
  return now_;
}
std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(g_manual_mutex);
  return monotonic_;
}
void ManualClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(g_manual_mutex);
  now_ = t;
}
void ManualClock::set_unix_seconds(int64_t seconds) {
  set(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}
void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(g_manual_mutex);
  now_ += d;
  monotonic_ += d;
}

void RecordingSleeper::sleep_for(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(g_manual_mutex);
    total_ += duration;
    ++count_;
  }
  // Called after the block above has released the mutex, since advance() locks the same one and a
  // std::mutex cannot be taken twice by one thread.
  if (clock_) clock_->advance(duration);
}
std::chrono::milliseconds RecordingSleeper::total() const {
  std::lock_guard lock(g_manual_mutex);
  return total_;
}
size_t RecordingSleeper::count() const {
  std::lock_guard lock(g_manual_mutex);
  return count_;
}

// A null argument leaves that pointer as it is. Nested objects must end in reverse order of
// creation, or an older clock is put back too early.
ScopedTime::ScopedTime(const Clock* c, Sleeper* s)
    : previous_clock_(g_clock.load()), previous_sleeper_(g_sleeper.load()) {
  if (c) g_clock.store(c);
  if (s) g_sleeper.store(s);
}
ScopedTime::~ScopedTime() {
  g_clock.store(previous_clock_);
  g_sleeper.store(previous_sleeper_);
}

}  // namespace velmora
