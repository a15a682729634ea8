// The system random source: right sizes, and no repeats.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::platform {
namespace {

TEST(RandomTest, GivesRequestedSizesAndFreshBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(1).size(), 1u);
  // Larger than one getrandom call may return at once.
  EXPECT_EQ(random_bytes(1 << 20).size(), 1u << 20);

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, BytesAreNotStuck) {
  // A broken source often repeats one byte or leaves the buffer zeroed.
  std::string bytes = random_bytes(4096);
  std::set<char> distinct(bytes.begin(), bytes.end());
  EXPECT_GT(distinct.size(), 200u);
}

}  // namespace
}  // namespace velmora::platform
