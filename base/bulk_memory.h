// Memory for large tables that live a short while (a scan's view of a whole drive): mapped on its own
// and marked for huge pages where the system offers them, so filling it costs a page fault per 2 MiB
// rather than per 4 KiB, and giving it back returns it to the system at once. Small sizes go to the
// ordinary heap.
#pragma once

#include <cstddef>
#include <new>

namespace velmora {

inline constexpr size_t kBulkThreshold = size_t{1} << 20;

// At least `bytes` (aligned for any type); throws std::bad_alloc as operator new does.
void* allocate_bulk(size_t bytes);
// `bytes` is the size given to allocate_bulk.
void free_bulk(void* memory, size_t bytes) noexcept;

template <class T>
struct BulkAllocator {
  using value_type = T;

  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes >= kBulkThreshold ? allocate_bulk(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kBulkThreshold)
      free_bulk(p, bytes);
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velmora
