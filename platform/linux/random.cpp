// The kernel's CSPRNG through getrandom(2), blocking only until the pool is first seeded.
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmora::platform {

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Continuing without randomness would make predictable keys.
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

std::string random_bytes(size_t n) {
  std::string bytes(n, '\0');
  fill_random({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
  return bytes;
}

}  // namespace velmora::platform
