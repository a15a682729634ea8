// Bulk memory: a private anonymous mapping, its start and length aligned to 2 MiB so that every part of
// it can be a huge page.
#include "base/bulk_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmora {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_bulk(size_t bytes) {
  const size_t length = rounded(bytes);
  // Mapped with a huge page's room to spare, then trimmed to an aligned start.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const size_t tail = start + length + kHugePage - (aligned + length)) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Only a hint: where huge pages are off the memory works the same, a page at a time.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void free_bulk(void* memory, size_t bytes) noexcept {
  if (memory) ::munmap(memory, rounded(bytes));
}

}  // namespace velmora
