/*
 * Checks how errors gather context: newer context goes in front of older text, a failed step
 * returns early with context added, and a success passes through context unchanged.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // For -1 the function returns here with "double value: not positive" and the multiplication is
  // not reached; for 4 the macro yields the int itself, giving 8.
  int x = VEL_TRY_CTX(parse_positive(v), "double value");
  return x * 2;
}

TEST(ErrorChain, ShortTextIsOutermostAndFullTextJoinsAll) {
  Error e = Error("No such file").context("read device identity").context("load device identity");
  EXPECT_EQ(e.message(), "load device identity");
  EXPECT_EQ(e.full(), "load device identity: read device identity: No such file");
  ASSERT_EQ(e.chain().size(), 3u);
}

TEST(ErrorChain, TryPropagatesWithContextAndPassesValues) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "double value: not positive");
}

TEST(ErrorChain, StatusContextOnlyWrapsFailures) {
  Status good;
  EXPECT_TRUE(std::move(good).context("never shown").ok());
  Status bad = Error("disk full");
  Status wrapped = std::move(bad).context("write file");
  EXPECT_EQ(wrapped.error().full(), "write file: disk full");
}

}  // namespace
}  // namespace velmora
