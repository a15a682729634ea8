// Relay forwarding throughput: WireGuard-sized datagrams carried from a fake relay on loopback
// through the relay client to a UDP echo and back, against the same datagrams sent straight to
// the echo over loopback UDP, measured in the same run and reported as a ratio.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "private_server_service/src/relay/relay_client.h"
#include "tests/support/fake_relay.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kDatagramBytes = 1420;  // a full WireGuard data packet on a 1500-byte path
constexpr int kBatch = 32;               // datagrams in flight at once

// Each stays empty unless its benchmark carried at least one datagram, so main prints a ratio only
// when both have a result, for instance not when a filter leaves one out.
std::optional<double> g_raw_seconds_per_datagram;
std::optional<double> g_relay_seconds_per_datagram;

std::string datagram() {
  std::string bytes(kDatagramBytes, '\0');
  // The cast keeps the low byte: 7, 38, 69 and so on, with 286 at index 9 becoming 30. As 31 is
  // odd, all 256 values appear before the pattern repeats.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

void BM_RawUdpLoopbackEcho(benchmark::State& state) {
  velmora::testing::UdpEcho echo;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // After one second without data recv fails, so a lost datagram goes uncounted instead of
  // blocking the run.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo.port());
  const std::string bytes = datagram();
  std::string reply(65536, '\0');
  int64_t carried = 0;
  // The time is taken by hand because main needs it after the benchmarks end. Waits for lost
  // datagrams are included, while the division counts only those that came back.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (int i = 0; i < kBatch; ++i) {
      if (::recv(fd, reply.data(), reply.size(), 0) > 0) ++carried;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  state.SetItemsProcessed(carried);
  if (carried > 0) g_raw_seconds_per_datagram = seconds / static_cast<double>(carried);
}

void BM_RelayForwarding(benchmark::State& state) {
  velmora::testing::FakeRelayServer relay;
  velmora::testing::UdpEcho wireguard;
  // The client connects on a thread of its own because this thread plays the relay: it accepts the
  // connection, reads the first message and sends the "registered" reply.
  auto connecting = std::async(std::launch::async, [&] {
    return velmora::private_server::connect_relay(relay.url(), "bench-key", std::nullopt, wireguard.port());
  });
  auto connection = relay.next_connection();
  // The client's first message is consumed here, so the loop below can't count it as a returned
  // datagram.
  if (!connection || !connection->next_text()) {
    state.SkipWithError("relay connection did not open");
    return;
  }
  connection->send_text(R"({"relayPort":40000,"type":"registered"})");
  // Waits for the client to finish registering, so no packet is sent before that and none of the
  // set-up is timed.
  if (!connecting.get().ok()) {
    state.SkipWithError("relay registration failed");
    return;
  }
  // Built once, outside the timing; the 1420 bytes become 1896 base64 characters. The client's own
  // handling of each message stays in the measured time.
  const std::string message =
      nlohmann::json{{"clientAddr", "203.0.113.5:1111"}, {"data", velmora::base64_encode(datagram())}, {"type", "packet"}}
          .dump();
  int64_t carried = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) connection->send_text(message);
    for (int i = 0; i < kBatch; ++i) {
      // Any text that arrives within two seconds counts as one datagram back; its content isn't
      // compared.
      if (connection->next_text(2s)) ++carried;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Called after the clock is read, so the shutdown isn't timed, and before the echo and the fake
  // relay are destroyed.
  velmora::private_server::stop_relay_connections();
  state.SetItemsProcessed(carried);
  if (carried > 0) g_relay_seconds_per_datagram = seconds / static_cast<double>(carried);
}

// A fixed count gives both sides 300 × 32 = 9,600 datagrams and keeps the library from trying
// growing iteration counts, each of which would overwrite the global result.
BENCHMARK(BM_RawUdpLoopbackEcho)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayForwarding)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_raw_seconds_per_datagram && g_relay_seconds_per_datagram) {
    // For example, 40 us through the relay against 10 us raw gives 4.00, which meets the goal.
    const double ratio = *g_relay_seconds_per_datagram / *g_raw_seconds_per_datagram;
    std::printf("relay forwarding of %zu-byte datagrams: %.1f us each, raw UDP loopback echo %.1f us, "
                "ratio %.2f (goal <= 5.00): %s\n",
                kDatagramBytes, *g_relay_seconds_per_datagram * 1e6, *g_raw_seconds_per_datagram * 1e6, ratio,
                ratio <= 5.0 ? "met" : "MISSED");
  }
  return 0;
}
