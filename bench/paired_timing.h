// Timing by alternating pairs: the measured work and its baseline run one after the other, several
// times, and the goal is judged on the ratio of the medians, so drift of the machine hits both alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace velmora::bench {

struct PairedResult {
  double work_seconds = 0;      // median
  double baseline_seconds = 0;  // median
  double ratio() const { return baseline_seconds > 0 ? work_seconds / baseline_seconds : 0; }
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// `prepare_*` run before each timed call, outside the timing; `pairs` is at least 5.
inline PairedResult time_pairs(int pairs, const std::function<void()>& prepare_work, const std::function<void()>& work,
                               const std::function<void()>& prepare_baseline, const std::function<void()>& baseline) {
  auto timed = [](const std::function<void()>& prepare, const std::function<void()>& run) {
    if (prepare) prepare();
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> work_times, baseline_times;
  for (int i = 0; i < std::max(pairs, 5); ++i) {
    // Alternate which one goes first, so neither always runs on a warmer cache.
    if (i % 2 == 0) {
      work_times.push_back(timed(prepare_work, work));
      baseline_times.push_back(timed(prepare_baseline, baseline));
    } else {
      baseline_times.push_back(timed(prepare_baseline, baseline));
      work_times.push_back(timed(prepare_work, work));
    }
  }
  return {median(work_times), median(baseline_times)};
}

inline void report(const char* what, const PairedResult& result, double goal) {
  std::printf("%s: %.3f ms vs baseline %.3f ms, ratio %.2f (goal <= %.2f): %s\n", what, result.work_seconds * 1e3,
              result.baseline_seconds * 1e3, result.ratio(), goal, result.ratio() <= goal ? "met" : "MISSED");
}

}  // namespace velmora::bench
