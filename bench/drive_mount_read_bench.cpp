// Hot read of a hydrated 512 MiB file through the FUSE drive folder (the real provider's mount) against
// reading its backing file directly, both from a warm page cache, in alternating pairs; the ratio of
// the medians is the mount's share of the backing file's speed (goal: at least 0.7).
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/mounted_drive.h"
#include "bench/paired_timing.h"
#include "bench/read_whole_file.h"
#include "platform/linux/placeholder_folder.h"

namespace {

constexpr int64_t kFileBytes = 512ll << 20;
constexpr int kPairs = 11;

}  // namespace

int main() {
  using namespace velmora;
  auto* drive = new bench::MountedDrive(1, kFileBytes);  // ended explicitly below, before the process exits
  if (!drive->error.empty()) {
    std::printf("skipped: %s\n", drive->error.c_str());
    delete drive;
    return 0;
  }
  const auto mounted = drive->mounted(0);
  const auto backing = drive->backing(0);
  // Hydrated once through the mount, outside the measurement, and followed to its verdict.
  if (read_whole_file(mounted) != kFileBytes) {
    std::printf("the first read through the mount failed\n");
    delete drive;
    return 1;
  }
  for (int i = 0; i < 2000 && platform::has_attribute(backing, platform::kDehydratedAttribute); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  bool whole = true;
  auto read_through = [&](const std::filesystem::path& path) {
    return [&whole, path] { whole &= read_whole_file(path) == kFileBytes; };
  };
  // Both warm before the pairs: the first reads after hydration fill the mount's own pages.
  for (int i = 0; i < 2; ++i) {
    read_through(mounted)();
    read_through(backing)();
  }
  auto timed = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Alternating which goes first, so neither always runs right after the other.
  std::vector<double> ratios, mount_times, backing_times;
  for (int i = 0; i < kPairs; ++i) {
    double through = 0, plain = 0;
    if (i % 2 == 0) {
      through = timed(read_through(mounted));
      plain = timed(read_through(backing));
    } else {
      plain = timed(read_through(backing));
      through = timed(read_through(mounted));
    }
    mount_times.push_back(through);
    backing_times.push_back(plain);
    ratios.push_back(plain / through);
  }
  delete drive;
  if (!whole) {
    std::printf("a read came up short\n");
    return 1;
  }
  const double mount = bench::median(mount_times), plain = bench::median(backing_times);
  const double ratio = plain / mount;
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("hot read of 512 MiB through the mount / reading the backing file: mount %.0f MiB/s, backing file "
              "%.0f MiB/s, ratio %.2f (pairs %.2f to %.2f) (goal >= 0.70): %s\n",
              mib / mount, mib / plain, ratio, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), ratio >= 0.7 ? "met" : "MISSED");
  return 0;
}
