// Start-up of kossam_ui --headless to its first answer, and its resident memory then, beside a program
// that only opens the same database. Medians of alternating pairs; the fixture folder is made first.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "bench/paired_timing.h"

namespace {

constexpr int kPairs = 7;
namespace fs = std::filesystem;

}  // namespace

int main() {
  using namespace velmora::bench;
  // Below the build folder, not in a shared temporary folder.
  const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "bench-headless-startup";
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(dir / sub);
  ::chmod((dir / "runtime").c_str(), 0700);
  const char* path = std::getenv("PATH");
  // The backend is a closed loopback port: nothing leaves the machine.
  const std::vector<std::string> env = {
      "HOME=" + (dir / "home").string(),           "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "KOSSAM_MAIN_BACKEND_BASE_URL=http://127.0.0.1:9",
      "NO_PROXY=127.0.0.1,localhost",                  std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      // No token in its own shared data folder: the program reaches none of the machine's services.
      "ProgramData=" + (dir / "programdata").string()};
  const std::vector<std::string> program = {KOSSAM_UI_PROGRAM, "--headless"};
  const std::vector<std::string> baseline = {OPEN_DATABASE_BASELINE, (dir / "data" / "Kossam").string()};
  const std::string call = "{\"id\":1,\"cmd\":\"app.version\",\"window\":\"main\"}\n";

  // Warm-up: the first run creates the database; both then find it and the libraries in the page cache.
  if (!run_child(program, env, call, "{\"id\":1,").ok || !run_child(baseline, env, "", "ready").ok) {
    std::fprintf(stderr, "a program did not answer\n");
    fs::remove_all(dir, ec);
    return 1;
  }
  std::vector<double> ui_time, base_time, ui_rss, base_rss;
  for (int i = 0; i < kPairs; ++i) {
    // Alternate which goes first, so that neither always finds the other's traces.
    for (int k = 0; k < 2; ++k) {
      const bool ui_turn = (i + k) % 2 == 0;
      ChildRun r = ui_turn ? run_child(program, env, call, "{\"id\":1,") : run_child(baseline, env, "", "ready");
      if (!r.ok) {
        std::fprintf(stderr, "a program did not answer\n");
        fs::remove_all(dir, ec);
        return 1;
      }
      (ui_turn ? ui_time : base_time).push_back(r.seconds);
      (ui_turn ? ui_rss : base_rss).push_back(static_cast<double>(r.resident_kib));
    }
  }
  const double t_ui = median(ui_time), t_base = median(base_time);
  const double m_ui = median(ui_rss), m_base = median(base_rss);
  std::printf("headless start-up to first answer: %.1f ms; opening the database alone: %.1f ms; ratio %.2f\n",
              t_ui * 1e3, t_base * 1e3, t_ui / t_base);
  std::printf("resident memory then: %.1f MiB; opening the database alone: %.1f MiB; ratio %.2f\n", m_ui / 1024,
              m_base / 1024, m_ui / m_base);
  fs::remove_all(dir, ec);
  return 0;
}
