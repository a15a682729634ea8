// Time goes through a clock and a sleeper that tests replace, so no code reads the
// system clock directly and no test waits for real seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace velmora {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // For deadlines and waits: moves only forward, and a step of the wall clock leaves it alone.
  virtual std::chrono::steady_clock::time_point monotonic_now() const { return std::chrono::steady_clock::now(); }
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process-wide clock and sleeper; the real ones unless a test installed others.
const Clock& clock();
Sleeper& sleeper();

// Whole Unix seconds and milliseconds of clock().now() (fractions dropped toward the past).
int64_t unix_seconds_now();
int64_t unix_millis_now();

// A clock that stands still until a test moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : now_(start) {}
  static ManualClock at_unix_seconds(int64_t seconds);
  std::chrono::system_clock::time_point now() const override;
  // Moved by advance() only: set() and set_unix_seconds() step the wall clock as a user or NTP does.
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void set(std::chrono::system_clock::time_point t);
  void set_unix_seconds(int64_t seconds);
  void advance(std::chrono::milliseconds d);

 private:
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point monotonic_{};
};

// A sleeper that records waits and moves an optional ManualClock instead of sleeping.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock* clock = nullptr) : clock_(clock) {}
  void sleep_for(std::chrono::milliseconds duration) override;
  std::chrono::milliseconds total() const;
  size_t count() const;

 private:
  ManualClock* clock_;
  std::chrono::milliseconds total_{0};
  size_t count_ = 0;
};

// Installs a clock (and optionally a sleeper) for the life of the object; restores the previous ones.
class ScopedTime {
 public:
  explicit ScopedTime(const Clock* clock, Sleeper* sleeper = nullptr);
  ~ScopedTime();
  ScopedTime(const ScopedTime&) = delete;
  ScopedTime& operator=(const ScopedTime&) = delete;

 private:
  const Clock* previous_clock_;
  Sleeper* previous_sleeper_;
};

}  // namespace velmora
