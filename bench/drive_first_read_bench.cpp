// First read of a 512 MiB placeholder through the FUSE drive folder (download request, then the file
// streamed into its backing file and read back as it arrives) against `curl -o` fetching the same object
// from the same loopback server into a file of the same file system, in alternating pairs; the ratio of
// the medians is the mount's share of curl's speed (goal: at least 0.7). Also the program's peak memory
// above idle during a first read (goal: under 64 MiB).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/process_runner.h"
#include "bench/mounted_drive.h"
#include "bench/paired_timing.h"
#include "bench/read_whole_file.h"
#include "platform/linux/placeholder_folder.h"

namespace {

constexpr int64_t kFileBytes = 512ll << 20;
constexpr int kPairs = 5;

// One kernel figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

}  // namespace

int main() {
  using namespace velmora;
  auto* drive = new bench::MountedDrive(kPairs, kFileBytes);  // ended explicitly below
  if (!drive->error.empty()) {
    std::printf("skipped: %s\n", drive->error.c_str());
    delete drive;
    return 0;
  }
  const auto curl_copy = drive->world.core->config.data_dir / "curl-copy.bin";
  bool whole = true;
  int64_t peak_above_idle = 0;
  auto first_read = [&](int n) {
    const int64_t idle = status_bytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from here
    const auto start = std::chrono::steady_clock::now();
    whole &= read_whole_file(drive->mounted(n)) == kFileBytes;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_above_idle = std::max(peak_above_idle, status_bytes("VmHWM") - idle);
    // Outside the timing: the verdict, then the file's pages go, so the next pair starts alike.
    for (int i = 0; i < 4000 && platform::has_attribute(drive->backing(n), platform::kDehydratedAttribute); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    whole &= !platform::has_attribute(drive->backing(n), platform::kDehydratedAttribute);  // its digest passed
    if (::truncate(drive->backing(n).c_str(), 0) != 0) std::perror("truncate");
    return s;
  };
  auto curl = [&] {
    ProcessRequest request;
    request.program = "curl";
    request.args = {"-s", "-f", "-o", curl_copy.string(), drive->server.url() + "/object"};
    const auto start = std::chrono::steady_clock::now();
    auto ran = process_runner().run(request);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    whole &= ran.ok() && ran->success() && std::filesystem::file_size(curl_copy) == static_cast<uintmax_t>(kFileBytes);
    std::filesystem::remove(curl_copy);
    return s;
  };
  std::vector<double> ratios, mount_times, curl_times;
  for (int i = 0; i < kPairs; ++i) {
    double through = 0, fetched = 0;
    if (i % 2 == 0) {
      through = first_read(i);
      fetched = curl();
    } else {
      fetched = curl();
      through = first_read(i);
    }
    mount_times.push_back(through);
    curl_times.push_back(fetched);
    ratios.push_back(fetched / through);
  }
  delete drive;  // unmounts and removes the folders
  if (!whole) {
    std::printf("a read or a curl came up short, or a download failed its checks\n");
    return 1;
  }
  const double mount = bench::median(mount_times), plain = bench::median(curl_times);
  const double ratio = plain / mount;
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("first read of 512 MiB / curl -o of the same object into the same file system: mount %.0f MiB/s, "
              "curl %.0f MiB/s, ratio %.2f (pairs %.2f to %.2f) (goal >= 0.70): %s\n",
              mib / mount, mib / plain, ratio, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), ratio >= 0.7 ? "met" : "MISSED");
  const double peak = static_cast<double>(peak_above_idle) / (1 << 20);
  std::printf("peak memory above idle during a first read: %.1f MiB (goal < 64): %s\n", peak,
              peak < 64 ? "met" : "MISSED");
  return 0;
}
