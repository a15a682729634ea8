// A value behind a mutex that has a name, for the managed states: held only while the value is
// copied in or out. A holder that throws under the lock poisons it, and the next taker stops the
// program with "<name> poisoned".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmora::desktop {

// Writes the message to standard error and ends the process with status 101. Nothing reaches the
// error-report log.
[[noreturn]] void fatal_stop(const std::string& message);

template <class T>
class NamedLock {
 public:
  explicit NamedLock(const char* name, T value = T{}) : inner_(std::make_unique<Inner>(name, std::move(value))) {}
  // Moves only while the owner is being built, before any other thread can see it.
  NamedLock(NamedLock&&) noexcept = default;
  NamedLock& operator=(NamedLock&&) noexcept = default;

  const char* name() const { return inner_->name; }

  // Runs fn(T&) under the lock and returns its result.
  template <class Fn>
  auto with(Fn&& fn) const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) fatal_stop(std::string(inner_->name) + " poisoned");
    try {
      return fn(inner_->value);
    } catch (...) {
      inner_->poisoned = true;
      throw;
    }
  }

  T get() const {
    return with([](const T& value) { return value; });
  }
  void set(T value) const {
    with([&](T& held) { held = std::move(value); });
  }

 private:
  struct Inner {
    Inner(const char* n, T v) : name(n), value(std::move(v)) {}
    const char* name;
    std::mutex mutex;
    bool poisoned = false;
    T value;
  };
  std::unique_ptr<Inner> inner_;
};

}  // namespace velmora::desktop
