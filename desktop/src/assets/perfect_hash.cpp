// Building a hash-and-displace layout: buckets, largest first, each get the smallest displacement that
// sends all their keys to free slots. Used by the asset table generator and by tests.
#include "desktop/src/assets/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace velmora::desktop {
namespace {

constexpr uint32_t kMaxDisplacement = 1u << 22;
constexpr uint64_t kMaxSeeds = 64;

// Tries one seed; false when some bucket finds no displacement or two keys hash alike.
bool try_seed(std::span<const std::string_view> keys, uint64_t seed, PerfectHashLayout& out) {
  const size_t n = keys.size();
  const size_t bucket_count = std::max<size_t>(1, (n + 3) / 4);
  std::vector<uint64_t> hashes(n);
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = perfect_hash_key(keys[i], seed);
    if (!seen.insert(hashes[i]).second) return false;
  }
  std::vector<std::vector<size_t>> buckets(bucket_count);
  for (size_t i = 0; i < n; ++i) buckets[hashes[i] % bucket_count].push_back(i);
  std::vector<size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<uint32_t> displacements(bucket_count, 0);
  std::vector<bool> taken(n, false);
  std::vector<size_t> slot_of_key(n);
  std::vector<size_t> trial;
  for (size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;  // sorted by size: the rest are empty too
    bool placed = false;
    for (uint32_t d = 0; d < kMaxDisplacement && !placed; ++d) {
      displacements[b] = d;
      trial.clear();
      bool fits = true;
      for (size_t k : members) {
        size_t slot = perfect_hash_slot(hashes[k], displacements, n);
        if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
          fits = false;
          break;
        }
        trial.push_back(slot);
      }
      if (!fits) continue;
      for (size_t j = 0; j < members.size(); ++j) {
        taken[trial[j]] = true;
        slot_of_key[members[j]] = trial[j];
      }
      placed = true;
    }
    if (!placed) return false;
  }
  out.seed = seed;
  out.displacements = std::move(displacements);
  out.slot_of_key = std::move(slot_of_key);
  return true;
}

}  // namespace

Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys) {
  if (keys.empty()) return PerfectHashLayout{};
  std::unordered_set<std::string_view> unique(keys.begin(), keys.end());
  if (unique.size() != keys.size()) return Error("perfect hash keys are not unique");
  PerfectHashLayout layout;
  for (uint64_t seed = 0; seed < kMaxSeeds; ++seed) {
    if (try_seed(keys, seed, layout)) return layout;
  }
  return Error("no perfect hash layout found");
}

}  // namespace velmora::desktop
