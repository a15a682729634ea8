// Read speed of a hydrated 256 MiB file through the FUSE drive folder against reading its backing file
// directly, both from a warm page cache, as a ratio (goal: at least 0.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/read_whole_file.h"
#include "platform/fuse/fuse_cloud_files.h"

namespace {

using namespace velmora::platform;

constexpr int64_t kFileBytes = 256ll << 20;

struct Timing {
  double seconds = 0;
  int count = 0;
  double value() const { return count ? seconds / count : 0; }
};
Timing g_backing, g_mount;

// A mounted drive folder holding one hydrated file; the content is handed over by the fetch callback.
struct MountedDrive {
  std::filesystem::path folder, root, backing;
  std::unique_ptr<FuseCloudFiles> layer;
  ConnectionKey key = 0;
  std::string error;

  MountedDrive() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-mount-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error = "cannot make a temporary folder";
      return;
    }
    folder = pattern;
    root = folder / "Kossam";
    backing = folder / "content";
    std::filesystem::create_directories(root);
    if (auto reason = fuse_unavailable_reason()) {
      error = *reason;
      return;
    }
    layer = std::make_unique<FuseCloudFiles>(folder / "records", backing);
    if (hresult_failed(layer->register_sync_root(root, {"bench", "1", "id", "{bench}"}, {}, 0))) {
      error = "register failed";
      return;
    }
    CallbackRegistration fetch{CallbackType::FetchData, [this](const CallbackInfo* info, const CallbackParameters*) {
                                 std::string bytes(kFileBytes, '\0');
                                 for (int64_t i = 0; i < kFileBytes; i += 4096) bytes[i] = static_cast<char>(i >> 12);
                                 OperationInfo op{OperationType::TransferData, info->connection_key,
                                                  info->transfer_key, info->request_key};
                                 OperationParameters parameters;
                                 parameters.transfer_data.buffer = bytes.data();
                                 parameters.transfer_data.length = kFileBytes;
                                 (void)layer->execute(op, parameters);
                               }};
    std::vector<CallbackRegistration> callbacks{fetch, {CallbackType::None, nullptr}};
    if (hresult_failed(layer->connect_sync_root(root, callbacks, 0, &key, &error))) return;
    PlaceholderCreateInfo info;
    info.relative_file_name = "big.bin";
    info.file_size = kFileBytes;
    info.file_identity = "big";
    uint32_t processed = 0;
    if (hresult_failed(layer->create_placeholders(root, std::span(&info, 1), 0, &processed))) {
      error = "placeholder failed";
      return;
    }
    // Hydrate once, outside the measurement.
    int fd = ::open((root / "big.bin").c_str(), O_RDONLY);
    if (fd < 0) error = "hydration failed";
    else ::close(fd);
  }
  ~MountedDrive() {
    layer.reset();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

MountedDrive& drive() {
  static MountedDrive d;
  return d;
}

void measure(benchmark::State& state, const std::filesystem::path& path, Timing& timing) {
  if (!drive().error.empty()) {
    state.SkipWithError(drive().error.c_str());
    return;
  }
  read_whole_file(path);  // warm the caches the same way for both
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int64_t got = read_whole_file(path);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kFileBytes) {
      state.SkipWithError("short read");
      return;
    }
    timing.seconds += s;
    ++timing.count;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_ReadBackingFile(benchmark::State& state) { measure(state, drive().backing / "big.bin", g_backing); }
void BM_ReadThroughMount(benchmark::State& state) { measure(state, drive().root / "big.bin", g_mount); }

BENCHMARK(BM_ReadBackingFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadThroughMount)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_backing.count && g_mount.count) {
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    const double ratio = g_backing.value() / g_mount.value();
    std::printf("256 MiB read: backing file %.0f MiB/s, through the mount %.0f MiB/s, ratio %.2f (goal >= 0.50): %s\n",
                mib / g_backing.value(), mib / g_mount.value(), ratio, ratio >= 0.5 ? "met" : "MISSED");
  }
  return 0;
}
