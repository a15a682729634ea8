// First read of a placeholder through the FUSE drive folder (download request, then the file streamed
// into its backing file and read back) against `curl` fetching the same object from the same loopback
// server, as a ratio (goal: at least 0.7), and the program's peak memory above idle during a first
// read (goal: under 64 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process_runner.h"
#include "bench/read_whole_file.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/provider/provider_world.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace velmora;

constexpr int64_t kFileBytes = 512ll << 20;

struct Timing {
  double seconds = 0;
  int count = 0;
  double value() const { return count ? seconds / count : 0; }
};
Timing g_curl, g_mount;
int64_t g_peak_above_idle = -1;

// One kernel figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

// The object comes from a generator, so the server itself holds no copy of it.
void serve_object(velmora::testing::LoopbackServer& server, const std::string& path) {
  server.on("GET", path, [](const velmora::testing::RecordedRequest&, httplib::Response& reply) {
    reply.set_content_provider(static_cast<size_t>(kFileBytes), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(length, 1 << 20), '\0');
                                 for (size_t i = 0; i < chunk.size(); i += 4096)
                                   chunk[i] = static_cast<char>((offset + i) >> 12);
                                 return sink.write(chunk.data(), chunk.size());
                               });
  });
}

struct Drive {
  provider::testing::ProviderWorld world;
  velmora::testing::LoopbackServer server;
  std::shared_ptr<platform::FuseCloudFiles> fuse;
  std::string error;
  int next = 0;

  Drive() {
    if (auto reason = platform::fuse_unavailable_reason()) {
      error = *reason;
      return;
    }
    fuse = std::make_shared<platform::FuseCloudFiles>(world.registration_folder(),
                                                      world.core->config.data_dir / "drive-backing");
    world.use_layer(fuse);
    world.keep_drive_session(server.url());
    serve_object(server, "/object");
    for (int i = 0; i < 8; ++i) {
      const std::string id = "big-" + std::to_string(i);
      world.add_file(id, std::nullopt, id + ".bin", kFileBytes);
      server.reply("POST", "/desktop/user/files/" + id + "/download", 200,
                   R"({"fileId":")" + id + R"(","fallbackAvailable":false,"download":{"provider":"wasabi","method":"GET","url":")" +
                       server.url() + R"(/object","expiresInSeconds":300}})");
    }
    if (auto failed = world.start()) error = "provider start failed: " + *failed;
  }
  ~Drive() {
    provider::disconnect_provider(*world.state);
    world.use_layer(world.in_process);
  }
};

Drive& drive() {
  static Drive* d = new Drive;  // ended explicitly in main, before the process exits
  return *d;
}

void BM_CurlSameObject(benchmark::State& state) {
  if (!drive().error.empty()) return state.SkipWithError(drive().error.c_str());
  for (auto _ : state) {
    ProcessRequest request;
    request.program = "curl";
    request.args = {"-s", "-f", "-o", "/dev/null", drive().server.url() + "/object"};
    const auto start = std::chrono::steady_clock::now();
    auto ran = process_runner().run(request);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran.ok() || !ran->success()) return state.SkipWithError("curl failed");
    g_curl.seconds += s;
    ++g_curl.count;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_FirstReadThroughMount(benchmark::State& state) {
  auto& d = drive();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    const auto path = d.world.drive_root() / ("big-" + std::to_string(d.next++) + ".bin");
    const int64_t idle = status_bytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from here
    const auto start = std::chrono::steady_clock::now();
    const int64_t got = read_whole_file(path);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kFileBytes) return state.SkipWithError("short first read");
    g_peak_above_idle = std::max(g_peak_above_idle, status_bytes("VmHWM") - idle);
    g_mount.seconds += s;
    ++g_mount.count;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_CurlSameObject)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstReadThroughMount)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_curl.count && g_mount.count) {
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    const double ratio = g_curl.value() / g_mount.value();
    const double peak = static_cast<double>(g_peak_above_idle) / (1 << 20);
    std::printf("%.0f MiB first read: curl %.0f MiB/s, through the mount %.0f MiB/s, ratio %.2f (goal >= 0.70): %s\n",
                mib, mib / g_curl.value(), mib / g_mount.value(), ratio, ratio >= 0.7 ? "met" : "MISSED");
    std::printf("peak memory above idle during a first read: %.1f MiB (goal < 64): %s\n", peak,
                peak < 64 ? "met" : "MISSED");
  }
  delete &drive();  // unmounts and removes the test folders
  return 0;
}
