// Bulk memory and the text arena on it: what is written stays readable, across blocks and moves.
#include "base/bulk_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text_arena.h"

namespace velmora {
namespace {

TEST(BulkMemory, VectorsGrowingPastTheThresholdKeepEveryValue) {
  std::vector<uint64_t, BulkAllocator<uint64_t>> values;
  for (uint64_t i = 0; i < 1'000'000; ++i) values.push_back(i * 7);  // grows from the heap into mappings
  for (uint64_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 7) << i;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % alignof(std::max_align_t), 0u);
}

TEST(TextArena, KeptTextsOutliveNewBlocksAndMoves) {
  TextArena arena;
  std::vector<std::string_view> kept;
  std::vector<std::string> wanted;
  // Small texts filling several blocks, with a few larger than a shared block takes among them.
  for (int n = 0; n < 60'000; ++n) {
    wanted.push_back(n % 20'000 == 1 ? std::string(700'000, static_cast<char>('a' + n % 26))
                                     : "text " + std::to_string(n) + std::string(n % 50, 'x'));
    kept.push_back(arena.keep(wanted.back()));
  }
  kept.push_back(arena.keep(""));
  wanted.emplace_back();
  TextArena moved = std::move(arena);
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], wanted[i]) << i;
  // The moved-from arena starts afresh and never writes into the blocks it gave away.
  std::string_view after = arena.keep("after the move");
  EXPECT_EQ(after, "after the move");
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], wanted[i]) << i;
}

}  // namespace
}  // namespace velmora
