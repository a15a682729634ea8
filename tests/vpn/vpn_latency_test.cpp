// The latency probe against a loopback server: blank URLs, failure statuses, the best 2xx time.
#include "desktop/src/vpn/vpn_latency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/loopback_server.h"

namespace velmora::desktop::vpn {
namespace {

using velmora::testing::LoopbackServer;
using velmora::testing::RecordedRequest;

// Measures a node's latency by sending five GET requests to a loopback server and keeping the
// fastest 2xx time. The handlers choose a status or delay per request, and the tests read the
// outcome from reachable, latencyMs and error. One success is enough to be reachable with no
// error; without any, the error describes the failure.
TEST(VpnLatency, ABlankUrlSendsNothing) {
  LoopbackServer server;
  // The no-break space U+00A0 counts as blank too, not only ASCII whitespace.
  const VpnNodeLatency latency = measure_node_latency(" \t\u00a0 ");
  EXPECT_FALSE(latency.reachable);
  EXPECT_FALSE(latency.latencyMs);
  EXPECT_EQ(latency.error, "missing_latency_url");
}

TEST(VpnLatency, StatusTable) {
  // Success means 200 to 299, so 299 passes while 199 and 300 do not. When all five fail, the last
  // status names the error: 300 three times and then 301 gives http_301.
  const struct {
    std::vector<int> statuses;
    bool reachable;
    const char* error;
  } cases[] = {
      {{404, 404, 404, 404, 404}, false, "http_404"},
      {{500, 500, 204, 500, 503}, true, nullptr},
      {{299, 404, 404, 404, 404}, true, nullptr},
      {{199, 300, 300, 300, 301}, false, "http_301"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    std::atomic<size_t> next{0};
    server.on("GET", "/probe", [&](const RecordedRequest&, httplib::Response& reply) {
      reply.status = c.statuses.at(next++);
      reply.set_content("body", "text/plain");
    });
    // The spaces and newline around the URL have to be trimmed for the probes to arrive.
    const VpnNodeLatency latency = measure_node_latency("  " + server.url() + "/probe\n");
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(latency.reachable, c.reachable);
    EXPECT_EQ(latency.latencyMs.has_value(), c.reachable);
    if (c.error)
      EXPECT_EQ(latency.error, c.error);
    else
      EXPECT_FALSE(latency.error);
  }
}

TEST(VpnLatency, TheFastestSuccessCountsAndLaterFailuresDoNotUndoIt) {
  LoopbackServer server;
  std::atomic<int> n{0};
  server.on("GET", "/probe", [&](const RecordedRequest&, httplib::Response& reply) {
    const int i = n++;
    // Only the third request skips the 150 ms delay, so a result below 150 can come from no other
    // probe, and not from an average.
    if (i != 2) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The fifth and last request fails, which must neither clear the best time nor set an error.
    reply.status = i == 4 ? 500 : 200;
  });
  const VpnNodeLatency latency = measure_node_latency(server.url() + "/probe");
  ASSERT_TRUE(latency.reachable);
  EXPECT_LT(*latency.latencyMs, 150u);
  EXPECT_FALSE(latency.error);
}

TEST(VpnLatency, NotAUrlGivesTheClientText) {
  // Port 99999 is above the maximum of 65535. The error wording is the HTTP client's, so it only
  // has to be non-empty.
  const VpnNodeLatency latency = measure_node_latency("http://127.0.0.1:99999/x");
  EXPECT_FALSE(latency.reachable);
  ASSERT_TRUE(latency.error);
  EXPECT_FALSE(latency.error->empty());
}

}  // namespace
}  // namespace velmora::desktop::vpn
