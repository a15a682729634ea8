// Perfect hashing of a fixed key set (hash and displace): one hash of a key picks the only slot that
// can hold it. The generator builds the layout at build time; the asset table looks keys up with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::desktop {

// Seeded 64-bit hash of the key's bytes (FNV-1a, then a murmur-style finaliser).
constexpr uint64_t perfect_hash_key(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb93fe53a87d5ULL;
  h ^= h >> 33;
  return h;
}

// The slot of a key with hash `h`: its bucket's displacement moves it to a free slot.
constexpr size_t perfect_hash_slot(uint64_t h, std::span<const uint32_t> displacements, size_t slot_count) {
  uint64_t d = displacements[h % displacements.size()];
  uint64_t x = h ^ (d * 0xd6e8feb86659fd93ULL);
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return static_cast<size_t>(x % slot_count);
}

struct PerfectHashLayout {
  uint64_t seed = 0;
  std::vector<uint32_t> displacements;  // one per bucket; empty for an empty key set
  std::vector<size_t> slot_of_key;      // slot_of_key[i] is the slot of keys[i]; a permutation
};

// Finds a seed and displacements that give every key its own slot, with as many slots as keys.
// Fails when two keys are equal.
Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys);

}  // namespace velmora::desktop
