// The background refresh loop with the sleeper replaced: the first pass at once, a 60-second pause after
// every pass, publishing and polling only after a successful refresh, and no trace of a failed one.
// Then the real steps against a started core on the headless shell.
#include "desktop/src/main/background_refresh.h"
#include "core/src/startup/core_startup.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/clock.h"
#include "tests/core/core_fixture.h"
#include "tests/support/headless_harness.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;

struct StopLoop {};

// Records each pause into the shared step list and ends the loop (by throwing) after `passes` pauses.
class StoppingSleeper : public Sleeper {
 public:
  StoppingSleeper(std::vector<std::string>& steps, size_t passes) : steps_(steps), passes_(passes) {}
  void sleep_for(std::chrono::milliseconds duration) override {
    steps_.push_back("sleep " + std::to_string(duration.count()));
    if (++slept_ == passes_) throw StopLoop{};
  }

 private:
  std::vector<std::string>& steps_;
  size_t passes_;
  size_t slept_ = 0;
};

// Runs the loop on a thread of its own until the sleeper stops it; returns the steps in order.
std::vector<std::string> run_loop(std::deque<Status> refresh_outcomes) {
  std::vector<std::string> steps;
  const size_t passes = refresh_outcomes.size();
  BackgroundRefreshSteps loop_steps;
  loop_steps.refresh_dashboard = [&] {
    steps.push_back("refresh");
    Status outcome = refresh_outcomes.front();
    refresh_outcomes.pop_front();
    return outcome;
  };
  loop_steps.publish_dashboard = [&] { steps.push_back("publish"); };
  loop_steps.poll_home_server = [&] { steps.push_back("poll"); };

  ManualClock clock = ManualClock::at_unix_seconds(1'700'000'000);
  StoppingSleeper sleeper(steps, passes);
  ScopedTime time(&clock, &sleeper);
  bool stopped = false;
  std::thread loop([&] {
    try {
      run_background_refresh_loop(loop_steps);
    } catch (const StopLoop&) {
      stopped = true;
    }
  });
  loop.join();
  EXPECT_TRUE(stopped);
  return steps;
}

TEST(BackgroundRefreshLoopTest, PublishesAndPollsOnlyAfterASuccessfulRefresh) {
  const std::vector<std::string> expected = {"refresh", "publish", "poll", "sleep 60000",  // at once
                                             "refresh", "sleep 60000",                      // failed
                                             "refresh", "sleep 60000",                      // failed
                                             "refresh", "publish", "poll", "sleep 60000"};
  EXPECT_EQ(run_loop({Status(), Error("request dashboard API"), Error("write dashboard cache"), Status()}), expected);
}

TEST(BackgroundRefreshLoopTest, WhileRefreshesFailEveryPassIsStillAttempted) {
  EXPECT_EQ(run_loop({Error("a"), Error("b"), Error("c")}),
            (std::vector<std::string>{"refresh", "sleep 60000", "refresh", "sleep 60000", "refresh", "sleep 60000"}));
}

TEST(BackgroundRefreshLoopTest, APassReportsWhetherItsRefreshSucceeded) {
  int published = 0;
  BackgroundRefreshSteps steps{[] { return Status(Error("offline")); }, [&] { ++published; }, [] {}};
  EXPECT_FALSE(run_background_refresh_pass(steps));
  steps.refresh_dashboard = [] { return Status(); };
  EXPECT_TRUE(run_background_refresh_pass(steps));
  EXPECT_EQ(published, 1);
}

// The real steps: the refresh and the poll run on their own runtime with the core, the publication
// reaches the pages as "dashboard-cache-updated" with the six sections.
TEST(BackgroundRefreshStepsTest, RefreshPublishAndPollReachTheCoreAndThePages) {
  core::testing::CoreWorld world;
  auto core = core::core_startup(core::testing::test_paths());
  ASSERT_TRUE(core.ok()) << core.error().full();
  velmora::testing::HeadlessHarness app;

  std::vector<core::CoreHandle> polled;
  std::thread::id poll_thread;
  auto steps = background_refresh_steps(app.shell(), *core, [&](core::CoreHandle handle) {
    polled.push_back(handle);
    poll_thread = std::this_thread::get_id();
  });

  // No login: every source fails and contributes null, which is still a successful refresh.
  ASSERT_TRUE(run_background_refresh_pass(steps));
  auto events = app.events("dashboard-cache-updated", 1);
  ASSERT_EQ(events.size(), 1u);
  const json& payload = events[0]["payload"];
  for (const char* section : {"accountSummary", "usage", "notifications", "storeData", "profileData", "aiSession"})
    EXPECT_TRUE(payload[section].is_object() && payload[section]["updatedAt"].is_string()) << section;
  EXPECT_EQ(payload["notifications"]["data"], nullptr);
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0], *core);
  EXPECT_NE(poll_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace velmora::desktop
