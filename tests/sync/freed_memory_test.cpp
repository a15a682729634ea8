// When a cycle gives freed heap memory back: once per much freed, not again for what a trim left.
#include "drive/sync/freed_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace velmora::core {
namespace {

constexpr size_t MiB = size_t{1} << 20;

TEST(FreedMemory, ATrimIsDueOnlyForWhatWasFreedSinceTheLast) {
  struct Cycle {
    size_t idle;          // idle heap memory after the cycle
    bool due;
    size_t left = 0;      // what the trim left idle, when due
  };
  struct Case {
    const char* what;
    std::vector<Cycle> cycles;
  };
  const Case cases[] = {
      {"a small drive's cycles never trim", {{1 * MiB, false}, {3 * MiB, false}, {7 * MiB, false}}},
      {"a large pass trims once", {{40 * MiB, true, 2 * MiB}, {2 * MiB, false}, {3 * MiB, false}}},
      // What the trim could not give back (between live blocks) stays idle: each cycle after it would
      // walk and flush it again for nothing.
      {"what a trim could not give back is not trimmed again",
       {{40 * MiB, true, 20 * MiB}, {20 * MiB, false}, {22 * MiB, false}, {27 * MiB, false}}},
      {"another large pass after a trim trims again",
       {{40 * MiB, true, 20 * MiB}, {21 * MiB, false}, {30 * MiB, true, 20 * MiB}}},
      {"growth counts from the least idle seen since",
       {{40 * MiB, true, 20 * MiB}, {5 * MiB, false}, {12 * MiB, false}, {13 * MiB, true, 4 * MiB}, {6 * MiB, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreedMemoryGauge gauge(8 * MiB);
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      const auto& cycle = c.cycles[i];
      EXPECT_EQ(gauge.due(cycle.idle), cycle.due) << "cycle " << i;
      if (cycle.due) gauge.trimmed(cycle.left);
    }
  }
}

// A pass that leaves tens of MiB free between blocks still in use gets them back to the system.
TEST(FreedMemory, ALargePassFreedIsGivenBack) {
  constexpr size_t kBlock = 1024;
  std::vector<std::unique_ptr<char[]>> blocks(64 * MiB / kBlock);
  for (auto& block : blocks) {
    block.reset(new char[kBlock]);
    std::memset(block.get(), 1, kBlock);
  }
  // One block in 64 stays, so the freed rest lies between live ones and the heap's end cannot shrink.
  for (size_t i = 0; i < blocks.size(); ++i)
    if (i % 64 != 0) blocks[i].reset();
  const size_t before = idle_heap_bytes();
  ASSERT_GE(before, 48 * MiB);
  give_back_freed_memory();
  EXPECT_LE(idle_heap_bytes(), before - 40 * MiB);
}

}  // namespace
}  // namespace velmora::core
