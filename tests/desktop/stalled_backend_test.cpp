// Backend calls that never answer must not hold up other commands: many calls to a stalled route,
// then one to an instant route, which answers while the stalled ones still wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/src/runtime/desktop_core.h"
#include "tests/desktop/command_fixture.h"
#include "tests/support/fake_backend.h"

namespace velmora::desktop {
namespace {

using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;
using velmora::testing::FakeBackend;

class StalledBackendTest : public testing::CommandTest {};

TEST_F(StalledBackendTest, ThirtyTwoStalledCallsLeaveAnInstantOneAnsweringAtOnce) {
  auto backend = std::make_unique<FakeBackend>();
  backend->add_account("tester@example.com", "secret");
  backend->on("GET", "/stalled", [](const BackendRequest&) {
    BackendResponse never;
    never.stall = true;
    return never;
  });
  backend->reply("GET", "/instant", 200, R"({"fast":true})");
  start(backend->url());
  auto tokens = backend->issue_tokens("tester@example.com");
  ASSERT_TRUE(core::store_login(*core, {tokens.access_token, tokens.refresh_token, testing::kNow + 3600}).ok());

  constexpr int kStalled = 32;
  for (int id = 1; id <= kStalled; ++id) {
    app->send_line(nlohmann::json{{"id", id}, {"cmd", "desktop_api_request"}, {"args", {{"request", {"GET", "/stalled"}}}}}
                       .dump());
  }
  // Every stalled call has reached the backend before the instant one is sent (a bounded wait: with
  // a fixed pool only as many as it has threads ever arrive).
  bool all_arrived = false;
  for (int i = 0; i < 2000 && !all_arrived; ++i) {
    all_arrived = backend->count("GET", "/stalled") == kStalled;
    if (!all_arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(all_arrived) << backend->count("GET", "/stalled");

  auto instant = call("desktop_api_request", {{"request", {"GET", "/instant"}}});
  EXPECT_EQ(instant["ok"], (nlohmann::json{{"status", 200}, {"ok", true}, {"body", {{"fast", true}}}}));
  for (const auto& line : app->lines()) {
    auto parsed = nlohmann::json::parse(line);
    EXPECT_FALSE(parsed.contains("id") && parsed["id"].is_number() && parsed["id"] <= kStalled) << line;
  }

  // Stopping the backend releases the stalled calls: each answers (with its failure).
  backend.reset();
  for (int id = 1; id <= kStalled; ++id) {
    EXPECT_TRUE(app->answer(id).value("error", std::string()).starts_with("request dashboard API: error sending request"))
        << id;
  }
}

}  // namespace
}  // namespace velmora::desktop
