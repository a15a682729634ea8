#include "drive/sync/freed_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace velmora::core {

size_t idle_heap_bytes() {
  // "size resident shared ..." in pages; resident less shared is the anonymous part.
  unsigned long size = 0, resident = 0, shared = 0;
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  const bool read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared) == 3;
  std::fclose(statm);
  if (!read || resident < shared) return 0;
  const size_t anonymous = (resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const struct mallinfo2 heap = ::mallinfo2();
  const size_t used = heap.uordblks + heap.hblkhd;
  return anonymous > used ? anonymous - used : 0;
}

// A large drive's pass frees tens of MiB of listings and rows at once: given back to the system
// rather than kept by the allocator for as long as the program runs. A small drive's cycle frees a
// few KiB, and a trim after it would walk and flush again what the last one gave back.
void give_back_freed_memory() {
  static std::mutex lock;
  static FreedMemoryGauge gauge(size_t{8} << 20);
  std::lock_guard held(lock);
  if (!gauge.due(idle_heap_bytes())) return;
  ::malloc_trim(0);
  gauge.trimmed(idle_heap_bytes());
}

}  // namespace velmora::core
