// The headless test harness fails fast: after one wait has run out, later ones do not wait again.
#include "tests/support/headless_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

namespace velmora::testing {
namespace {

// A handler that takes every call and never answers, like a broken set-up.
void never_answer(platform::HeadlessShell& shell) {
  shell.set_command_handler([](platform::Shell&, platform::CommandCall) { return true; });
}

size_t failures_of(const std::function<void()>& fn) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    fn();
  }
  return static_cast<size_t>(failures.size());
}

TEST(HeadlessHarnessTest, AfterOneMissingAnswerTheRestFailWithoutWaiting) {
  HeadlessHarness h(never_answer);
  h.set_patience(std::chrono::milliseconds(100));
  EXPECT_EQ(failures_of([&] { h.call("first"); }), 1u);

  // Far more missing answers than the patience would allow one after another.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(failures_of([&] { h.call("again"); }), 1u);
  EXPECT_EQ(failures_of([&] { h.events("never", 1); }), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100) * 5);
}

TEST(HeadlessHarnessTest, AnswersThatCameAreStillFoundAfterAMiss) {
  HeadlessHarness h([](platform::HeadlessShell& shell) {
    shell.set_command_handler([](platform::Shell&, platform::CommandCall call) {
      if (call.name == "echo") call.reply->resolve(call.args);
      return true;
    });
  });
  h.set_patience(std::chrono::milliseconds(100));
  EXPECT_EQ(failures_of([&] { h.call("hang"); }), 1u);
  h.send_line(R"({"id":5,"cmd":"echo","args":{"a":1}})");
  h.shell().sync();
  EXPECT_EQ(h.answer(5), nlohmann::json::parse(R"({"id":5,"ok":{"a":1}})"));
}

}  // namespace
}  // namespace velmora::testing
