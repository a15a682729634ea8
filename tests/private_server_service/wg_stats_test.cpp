// Peer statistics: the walk over synthetic configuration buffers, the buffer built from recorded
// `wg show dump` output, and the join with the stored peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "base/base64.h"
#include "private_server_service/src/wg_stats/adapter_configuration.h"
#include "private_server_service/src/wg_stats/peer_stats.h"
#include "tests/support/network_namespace.h"
#include "tests/support/recording_process_runner.h"

namespace velmora::private_server {
namespace {

using namespace adapter_layout;

// Encodes 32 equal bytes, which gives a key of valid length that a test can name by one number.
std::string key_of(uint8_t fill) { return base64_encode(std::string(32, static_cast<char>(fill))); }

// Builds a configuration buffer record by record, as the driver library lays it out.
class BufferBuilder {
 public:
  // The zeroed interface record comes first; peer() appends behind it and build() writes the peer
  // count into it last.
  BufferBuilder() : bytes_(kInterfaceSize, 0) {}
  struct Peer {
    // The defaults describe a peer without endpoint, traffic or handshake. address holds raw
    // bytes, 4 for IPv4 or 16 for IPv6, and allowed is the number of allowed-IP records to append.
    uint8_t key_fill = 1;
    uint16_t family = 0;
    std::vector<uint8_t> address = {};
    uint64_t tx = 0, rx = 0, handshake = 0;
    uint32_t allowed = 0;
  };
  // Writes each field at its adapter_layout offset through memcpy, so the record's alignment does
  // not matter. An address under any family but kFamilyIpv4 goes to the IPv6 place, even if the
  // family is unknown.
  BufferBuilder& peer(const Peer& p) {
    std::vector<uint8_t> record(kPeerSize, 0);
    std::memset(record.data() + kPeerPublicKey, p.key_fill, 32);
    std::memcpy(record.data() + kPeerEndpoint, &p.family, 2);
    if (!p.address.empty()) {
      size_t at = p.family == kFamilyIpv4 ? kPeerEndpointIpv4 : kPeerEndpointIpv6;
      std::memcpy(record.data() + at, p.address.data(), p.address.size());
    }
    std::memcpy(record.data() + kPeerTxBytes, &p.tx, 8);
    std::memcpy(record.data() + kPeerRxBytes, &p.rx, 8);
    std::memcpy(record.data() + kPeerLastHandshake, &p.handshake, 8);
    std::memcpy(record.data() + kPeerAllowedIpsCount, &p.allowed, 4);
    bytes_.insert(bytes_.end(), record.begin(), record.end());
    // Allowed-IP records full of a pattern that would read as a peer if the walk stopped on them.
    bytes_.insert(bytes_.end(), size_t{p.allowed} * kAllowedIpSize, 0xAB);
    ++count_;
    return *this;
  }
  // peers_count replaces the true count, so a test can claim peers that the buffer does not hold.
  std::vector<uint8_t> build(std::optional<uint32_t> peers_count = std::nullopt) {
    uint32_t count = peers_count.value_or(count_);
    std::memcpy(bytes_.data() + kInterfacePeersCount, &count, 4);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

// Counts ticks of 100 ns since 1601: 11,644,473,600 seconds up to 1970, plus one, times
// 10,000,000.
constexpr uint64_t kOneSecondAfterEpoch = 116444736010000000ULL;

// The peers carry 3, 0 and 1 allowed IPs, so the second starts kPeerSize + 3 * kAllowedIpSize
// after the first and the third directly behind the second. A walk by kPeerSize alone would land
// in the 0xAB filling.
TEST(AdapterBuffer, WalksPastEveryPeersAllowedIps) {
  auto buffer = BufferBuilder()
                    .peer({.key_fill = 1, .family = kFamilyIpv4, .address = {192, 0, 2, 7}, .tx = 10, .rx = 20,
                           .handshake = kOneSecondAfterEpoch, .allowed = 3})
                    .peer({.key_fill = 2, .tx = 1, .rx = 2})
                    .peer({.key_fill = 3, .family = kFamilyIpv6,
                           .address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .allowed = 1})
                    .build();
  auto peers = parse_adapter_peers(buffer.data(), buffer.size());
  ASSERT_EQ(peers.size(), 3u);
  // AdapterPeerStats holds key, handshake, endpoint address without port, bytes sent and bytes
  // received, in this order. In the next peer, family 0 and zero ticks give no value instead of a
  // zero address or date.
  EXPECT_EQ(peers[0], (AdapterPeerStats{key_of(1), "1970-01-01T00:00:01Z", "192.0.2.7", 10, 20}));
  EXPECT_EQ(peers[1], (AdapterPeerStats{key_of(2), std::nullopt, std::nullopt, 1, 2}));
  EXPECT_EQ(peers[2], (AdapterPeerStats{key_of(3), std::nullopt, "2001:db8::1", 0, 0}));
}

TEST(AdapterBuffer, ShortBuffersGiveOnlyThePeersThatFit) {
  BufferBuilder two;
  two.peer({.key_fill = 1, .allowed = 1}).peer({.key_fill = 2});
  auto buffer = two.build(3);  // claims a third peer that is not there
  EXPECT_EQ(parse_adapter_peers(buffer.data(), buffer.size()).size(), 2u);
  // One byte less cuts into the second peer's record, which is then left out whole; the first
  // still fits with its allowed IP.
  EXPECT_EQ(parse_adapter_peers(buffer.data(), buffer.size() - 1).size(), 1u);
  EXPECT_TRUE(parse_adapter_peers(buffer.data(), kInterfaceSize - 1).empty());
  EXPECT_TRUE(parse_adapter_peers(nullptr, 0).empty());
  // A huge allowed-IP count ends the walk instead of running past the buffer.
  auto huge = BufferBuilder().peer({.key_fill = 1}).peer({.key_fill = 2}).build(5);
  // The first peer's own record fits and is kept, but the 4,294,967,295 allowed IPs it claims
  // reach far past the end, so no second peer can be located.
  const uint32_t too_many = 0xFFFFFFFF;
  std::memcpy(huge.data() + kInterfaceSize + kPeerAllowedIpsCount, &too_many, 4);
  EXPECT_EQ(parse_adapter_peers(huge.data(), huge.size()).size(), 1u);
}

// One tick short of second 1 leaves whole second 0 of 1970, which counts as no handshake, as 0
// ticks do. 9,999,999 ticks more stay inside the same second. The last row takes the Unix time
// from the recorded dump and adds 5 ticks that must vanish.
TEST(AdapterBuffer, HandshakeTimesDropTheFraction) {
  struct Case {
    uint64_t ticks;
    std::optional<std::string> text;
  } cases[] = {
      {0, std::nullopt},
      {kOneSecondAfterEpoch - 1, std::nullopt},
      {kOneSecondAfterEpoch, "1970-01-01T00:00:01Z"},
      {kOneSecondAfterEpoch + 9'999'999, "1970-01-01T00:00:01Z"},
      {(1'797'267'845ULL + 11'644'473'600ULL) * 10'000'000ULL + 5, "2026-12-14T17:04:05Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_time_text(c.ticks), c.text) << c.ticks;
}

// "::" replaces the longest run of zero groups, and the first of two equal ones:
// 2001:0:0:1:0:0:0:1 becomes 2001:0:0:1::1, and 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A
// single zero group stays "0", and an IPv4-mapped address ends in dotted form.
TEST(AdapterBuffer, Ipv6EndpointsInTheirShortestForm) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "::ffff:192.0.2.7"},
      {std::vector<uint8_t>(16, 0), "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const auto& c : cases) {
    uint8_t address[16];
    std::memcpy(address, c.bytes.data(), 16);
    EXPECT_EQ(ipv6_text(address), c.text);
  }
  // A family that is neither constant leaves the endpoint empty but keeps the peer; at(0) would
  // throw if it were dropped.
  auto unknown_family = BufferBuilder().peer({.key_fill = 1, .family = 10, .address = {1, 2, 3, 4}}).build();
  EXPECT_EQ(parse_adapter_peers(unknown_family.data(), unknown_family.size()).at(0).endpointPublicIp, std::nullopt);
}

// No other key here uses this fill byte, so the private key can be searched for in buffers and
// error texts.
const std::string kPrivateKey = key_of(0x77);

// Recorded shape of `wg show VelmoraHome dump`: interface line, then one line per peer.
std::string recorded_dump() {
  // The interface line has private key, public key, port and mark. A peer line has key, preshared
  // key, endpoint, allowed IPs, handshake in Unix seconds, bytes received, bytes sent and
  // keepalive. Received comes before sent, the reverse of AdapterPeerStats.
  return kPrivateKey + "\t" + key_of(0x10) + "\t51821\toff\n" +
         key_of(1) + "\t(none)\t203.0.113.9:41000\t10.100.0.2/32,fd00::2/128\t1797267845\t1000\t2000\t25\n" +
         key_of(2) + "\t(none)\t(none)\t10.100.0.3/32\t0\t0\t0\toff\n" +
         key_of(3) + "\t" + key_of(9) + "\t[2001:db8::5]:51820\t(none)\t1\t5\t6\toff\n";
}

TEST(AdapterBuffer, BuiltFromWgDumpOutputWithoutThePrivateKey) {
  auto buffer = adapter_configuration_from_dump(recorded_dump());
  ASSERT_TRUE(buffer.ok()) << buffer.error().full();
  // The peers list two, one and no allowed IPs, which makes three records.
  EXPECT_EQ(buffer->size(), kInterfaceSize + 3 * kPeerSize + 3 * kAllowedIpSize);
  auto peers = parse_adapter_peers(buffer->data(), buffer->size());
  ASSERT_EQ(peers.size(), 3u);
  // 1000 received and 2000 sent in the dump come out as 2000, 1000. The handshake went from Unix
  // seconds to ticks and back.
  EXPECT_EQ(peers[0], (AdapterPeerStats{key_of(1), "2026-12-14T17:04:05Z", "203.0.113.9", 2000, 1000}));
  EXPECT_EQ(peers[1], (AdapterPeerStats{key_of(2), std::nullopt, std::nullopt, 0, 0}));
  EXPECT_EQ(peers[2], (AdapterPeerStats{key_of(3), "1970-01-01T00:00:01Z", "2001:db8::5", 6, 5}));
  std::string raw(buffer->begin(), buffer->end());
  EXPECT_EQ(raw.find(std::string(32, '\x77')), std::string::npos);
}

TEST(AdapterBuffer, InterfaceWithoutKeysStillListsItsPeers) {
  auto buffer = adapter_configuration_from_dump("(none)\t(none)\t0\toff\n" + key_of(5) +
                                                "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n");
  ASSERT_TRUE(buffer.ok()) << buffer.error().full();
  auto peers = parse_adapter_peers(buffer->data(), buffer->size());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].publicKey, key_of(5));
}

TEST(AdapterBuffer, MalformedDumpFailsWithoutQuotingIt) {
  std::string good = recorded_dump();
  // In order: no text, a public key that is none, an interface line of three fields, a peer line
  // of six, an endpoint without a port, a /33 for IPv4, a negative time, a time whose ticks exceed
  // 64 bits (about 10^17 seconds times 10^7), and a byte count that is no number. The peer cases
  // follow four good lines, so one bad line fails the whole dump.
  std::string cases[] = {
      "",
      kPrivateKey + "\tnot-a-key\t51821\toff\n",
      kPrivateKey + "\t" + key_of(0x10) + "\t51821\n",
      good + key_of(4) + "\t(none)\t(none)\t(none)\t0\t0\n",
      good + key_of(4) + "\t(none)\t1.2.3.4\t(none)\t0\t0\t0\toff\n",
      good + key_of(4) + "\t(none)\t(none)\t10.0.0.0/33\t0\t0\t0\toff\n",
      good + key_of(4) + "\t(none)\t(none)\t(none)\t-1\t0\t0\toff\n",
      good + key_of(4) + "\t(none)\t(none)\t(none)\t99999999999999999\t0\t0\toff\n",
      good + key_of(4) + "\t(none)\t(none)\t(none)\t0\tx\t0\toff\n",
  };
  for (const auto& dump : cases) {
    auto buffer = adapter_configuration_from_dump(dump);
    ASSERT_FALSE(buffer.ok()) << dump;
    EXPECT_EQ(buffer.error().full().find(kPrivateKey), std::string::npos);
  }
  EXPECT_EQ(adapter_configuration_from_dump(good + "junk\n").error().full(), "malformed wg dump line 5");
}

TEST(PeerStatistics, WgRunsWithAnArgumentVectorAndATimeOut) {
  testing::RecordingProcessRunner runner;
  ScopedProcessRunner installed(&runner);
  runner.on_run("wg", testing::RecordingProcessRunner::exits_with(0, recorded_dump()));
  auto peers = read_adapter_statistics();
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(peers->size(), 3u);
  auto calls = runner.calls_of("wg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"show", "VelmoraHome", "dump"}));
  EXPECT_TRUE(calls[0].timeout.has_value());

  // No such interface: the tunnel is down, which is no error.
  runner.on_run("wg", testing::RecordingProcessRunner::exits_with(1, "", "Unable to access interface"));
  peers = read_adapter_statistics();
  ASSERT_TRUE(peers.ok());
  EXPECT_TRUE(peers->empty());

  runner.on_run("wg", [](const ProcessRequest&) -> Result<ProcessOutput> { return Error("program not found"); });
  EXPECT_EQ(read_adapter_statistics().error().full(), "run wg: program not found");
  // An interface line of two fields fails, and the error must pass through read_adapter_statistics
  // without the private key that stands on that line.
  runner.on_run("wg", testing::RecordingProcessRunner::exits_with(0, kPrivateKey + "\tbroken\n"));
  auto broken = read_adapter_statistics();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().full().find(kPrivateKey), std::string::npos);
}

TEST(PeerStatistics, EveryStoredPeerInStoreOrderWithItsAdapterFigures) {
  testing::RecordingProcessRunner runner;
  ScopedProcessRunner installed(&runner);
  runner.on_run("wg", testing::RecordingProcessRunner::exits_with(0, recorded_dump()));
  // The result follows this list, not the adapter: key 3 is in the dump but not stored and so is
  // absent, key 8 gets zeros, and key 1 appears twice with the same figures.
  std::vector<PeerIdentity> stored = {
      {key_of(2), "user-b", "10.100.0.3"},
      {key_of(8), "user-x", "10.100.0.9"},  // not on the adapter
      {key_of(1), "user-a", "10.100.0.2"},
      {key_of(1), "user-a2", "10.100.0.4"},  // same key: same figures
  };
  auto stats = collect_peer_stats(stored);
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats[0], (PeerStats{key_of(2), "user-b", "10.100.0.3", std::nullopt, 0, 0, std::nullopt}));
  EXPECT_EQ(stats[1], (PeerStats{key_of(8), "user-x", "10.100.0.9", std::nullopt, 0, 0, std::nullopt}));
  EXPECT_EQ(stats[2], (PeerStats{key_of(1), "user-a", "10.100.0.2", "2026-12-14T17:04:05Z", 2000, 1000, "203.0.113.9"}));
  EXPECT_EQ(stats[3].bytesSent, 2000u);
  EXPECT_EQ(peer_stats_reply({stats[2]}).dump(),
            R"({"peers":[{"bytesReceived":1000,"bytesSent":2000,"endpointPublicIp":"203.0.113.9",)"
            R"("lastHandshakeAt":"2026-12-14T17:04:05Z","publicKey":")" + key_of(1) +
                R"(","userId":"user-a","wgIp":"10.100.0.2"}]})");
  EXPECT_EQ(peer_stats_reply({stats[1]}).dump(),
            R"({"peers":[{"bytesReceived":0,"bytesSent":0,"endpointPublicIp":null,"lastHandshakeAt":null,"publicKey":")" +
                key_of(8) + R"(","userId":"user-x","wgIp":"10.100.0.9"}]})");

  // The adapter is read even without a readable store, and the reply is then empty.
  runner.clear();
  EXPECT_TRUE(collect_peer_stats(Error("store unreadable")).empty());
  // One call proves that the store's error does not cut the adapter read short.
  EXPECT_EQ(runner.calls_of("wg").size(), 1u);
  EXPECT_EQ(peer_stats_reply({}).dump(), R"({"peers":[]})");

  // A tunnel that is down reports every peer with empty figures.
  runner.on_run("wg", testing::RecordingProcessRunner::exits_with(1));
  stats = collect_peer_stats(stored);
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats[2], (PeerStats{key_of(1), "user-a", "10.100.0.2", std::nullopt, 0, 0, std::nullopt}));
}

// A real userspace WireGuard interface inside a namespace made by the test; its peer is never
// reachable (the interface stays down), so nothing is sent anywhere.
TEST(PeerStatistics, ReadsARealInterfaceThroughWg) {
  testing::NetworkNamespace ns("velm-wgstats");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  testing::NamespaceProcessRunner runner(ns.name());
  ScopedProcessRunner installed(&runner);
  // At most 8 characters, or 9 with the "x" added at the end, within Linux's limit of 15 for
  // interface names.
  const std::string interface = "vwg" + std::to_string(::getpid() % 100000);
  auto run = [&](std::string program, std::vector<std::string> args, std::optional<std::string> input = {}) {
    ProcessRequest request{std::move(program), std::move(args), std::move(input), {}, std::chrono::seconds(10), {}};
    return runner.run(request);
  };
  // In the foreground, as our own child, so it is reaped when the interface goes.
  ProcessRequest daemon{"wireguard-go", {"-f", interface}, {}, {}, {}, {}};
  if (!runner.spawn_detached(daemon).ok()) GTEST_SKIP() << "wireguard-go cannot run here";
  bool up = false;
  // The daemon needs time to create the interface, so wg is asked again every 10 ms, up to 500
  // times.
  for (int i = 0; i < 500 && !up; ++i) {
    auto shown = run("wg", {"show", interface});
    up = shown.ok() && shown->success();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set up before the skip and the assertions that can return early, so the interface is removed
  // on those paths too. It is declared after ns and so runs while the namespace still exists.
  struct RemoveInterface {
    std::string ns, name;
    ~RemoveInterface() { testing::run_ip({"-n", ns, "link", "del", name}); }
  } remove{ns.name(), interface};
  if (!up) GTEST_SKIP() << "wireguard-go cannot make interfaces here";

  auto private_key = run("wg", {"genkey"});
  ASSERT_TRUE(private_key.ok() && private_key->success());
  // The key goes in through standard input, so it does not show among the process arguments.
  ASSERT_TRUE(run("wg", {"set", interface, "private-key", "/dev/stdin"}, private_key->stdout_bytes)->success());
  const std::string peer_key = key_of(0x42);
  ASSERT_TRUE(run("wg", {"set", interface, "peer", peer_key, "allowed-ips", "10.100.0.2/32,fd00::2/128", "endpoint",
                         "192.0.2.7:51820"})
                  ->success());
  ASSERT_TRUE(run("wg", {"set", interface, "peer", key_of(0x43), "endpoint", "[2001:db8::9]:51820"})->success());

  AdapterStatisticsSettings settings;
  settings.interface_name = interface;
  auto peers = read_adapter_statistics(settings);
  ASSERT_TRUE(peers.ok()) << peers.error().full();
  ASSERT_EQ(peers->size(), 2u);
  // Indexed by key, so the checks do not depend on the order in which wg lists the peers.
  std::map<std::string, AdapterPeerStats> by_key;
  for (const auto& peer : *peers) by_key[peer.publicKey] = peer;
  EXPECT_EQ(by_key[peer_key], (AdapterPeerStats{peer_key, std::nullopt, "192.0.2.7", 0, 0}));
  EXPECT_EQ(by_key[key_of(0x43)].endpointPublicIp, "2001:db8::9");

  settings.interface_name = interface + "x";
  peers = read_adapter_statistics(settings);
  ASSERT_TRUE(peers.ok());
  EXPECT_TRUE(peers->empty());
}

}  // namespace
}  // namespace velmora::private_server
