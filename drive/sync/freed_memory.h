// When a sync cycle gives the heap memory it freed back to the system.
#pragma once

#include <cstddef>
#include <algorithm>

namespace velmora::core {

// Judges by the resident memory the heap holds but no allocation uses ("idle"). A trim walks every
// arena, advises every free page away and flushes them on every core, whether or not they were given
// back before, and it cannot give back what lies between live blocks: so a trim is due only once idle
// memory has grown by `worth` over the least seen since the last trim (or over what that trim left).
class FreedMemoryGauge {
 public:
  explicit FreedMemoryGauge(size_t worth) : worth_(worth) {}
  bool due(size_t idle) {
    floor_ = std::min(floor_, idle);
    return idle - floor_ >= worth_;
  }
  void trimmed(size_t idle_after) { floor_ = idle_after; }

 private:
  size_t worth_;
  size_t floor_ = 0;
};

// Resident anonymous memory less what the heap's allocations use, in bytes.
size_t idle_heap_bytes();

// After a cycle: gives freed memory back when a process-wide gauge finds it due.
void give_back_freed_memory();

}  // namespace velmora::core
