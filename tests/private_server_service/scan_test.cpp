// LAN device identification tables, the scan on recorded `ip` and `ping` output, the scanner's
// scheduling, and one real sweep inside network namespaces made by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/process_runner.h"
#include "private_server_service/src/scan/device_identification.h"
#include "private_server_service/src/scan/lan_device.h"
#include "private_server_service/src/scan/lan_scan.h"
#include "tests/support/loopback_server.h"
#include "tests/support/network_namespace.h"
#include "tests/support/recording_process_runner.h"

namespace velmora::private_server {
namespace {

using namespace std::chrono_literals;
using testing::RecordingProcessRunner;

// Default settings without a look-up address: with them lookup_vendor_online gives nothing, so the
// table tests ask no vendor service.
const DeviceIdentificationSettings kNoLookup;

// The type is worked out from the MAC again, and the state argument matters just where no vendor
// is found: with a state the device becomes "LAN device", without one it has no type.
TEST(DeviceIdentification, VendorAndTypeFromPrefixesAndTheLocalBit) {
  // The local bit is the one worth 2 in the first byte: 0xAA and 0x06 have it set and count as
  // private, 0x01 and 0xB8 do not. Groups need a separator, so AABBCCDDEEFF gets no vendor
  // although it starts with AA, while "0002" reads as 2 and is private.
  struct Case {
    const char* mac;
    std::optional<std::string> vendor;
    std::optional<std::string> type_with_state;
    std::optional<std::string> type_without_state;
  } cases[] = {
      {"aa-bb-cc-dd-ee-ff", "Private Wi-Fi address", "Phone/tablet or private-address device",
       "Phone/tablet or private-address device"},
      {"06-11-22-33-44-55", "Private Wi-Fi address", "Phone/tablet or private-address device",
       "Phone/tablet or private-address device"},
      {"01-00-5E-00-00-01", std::nullopt, "LAN device", std::nullopt},  // group bit only
      {"B8-27-EB-12-34-56", "Raspberry Pi", "Single-board computer", "Single-board computer"},
      {"b8:27:eb:12:34:56", "Raspberry Pi", "Single-board computer", "Single-board computer"},
      {"B8:27:EB", "Raspberry Pi", "Single-board computer", "Single-board computer"},
      {"08-00-27-AA-BB-CC", "VirtualBox", "Virtual machine", "Virtual machine"},
      {"00-50-56-AA-BB-CC", "VMware", "Virtual machine", "Virtual machine"},
      {"00-1E-10-AA-BB-CC", "Router / network device", "Router / network device", "Router / network device"},
      {"f0:18:98:00:00:01", "Apple", "Apple device", "Apple device"},
      {"F0:25:B7:00:00:01", "Samsung", "Samsung device", "Samsung device"},
      {"e8:db:84:00:00:01", "Espressif / IoT", "IoT device", "IoT device"},
      {"02:00", std::nullopt, "LAN device", std::nullopt},  // too short even for the local bit
      {"", std::nullopt, "LAN device", std::nullopt},
      {"AABBCCDDEEFF", std::nullopt, "LAN device", std::nullopt},
      {"0002:11:22:33", "Private Wi-Fi address", "Phone/tablet or private-address device",
       "Phone/tablet or private-address device"},  // leading zeros allowed
      {"+a8:11:22:33", std::nullopt, "LAN device", std::nullopt},  // "+A8": bit 2 clear
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vendor_for_mac(c.mac, kNoLookup), c.vendor) << c.mac;
    EXPECT_EQ(device_type_for_vendor(c.mac, std::string("stale"), kNoLookup), c.type_with_state) << c.mac;
    EXPECT_EQ(device_type_for_vendor(c.mac, std::nullopt, kNoLookup), c.type_without_state) << c.mac;
  }
}

TEST(DeviceIdentification, OnlineLookupSendsOnlyThePrefixAndKeepsPlainText) {
  testing::LoopbackServer service;
  service.on("GET", "/00-11-22", [](const testing::RecordedRequest&, httplib::Response& reply) {
    reply.set_content("  Example Networks <b>Inc</b>\r\n", "text/plain");
  });
  // Three answers that must not become a vendor: a JSON error body sent with status 200, a body
  // that is empty once trimmed, and a plausible name under status 500.
  service.reply("GET", "/00-11-23", 200, "{\"errors\":{\"detail\":\"Not Found\"}}");
  service.reply("GET", "/00-11-24", 200, " \n");
  service.reply("GET", "/00-11-25", 500, "Example Networks");
  service.on("GET", "/00-11-26", [](const testing::RecordedRequest&, httplib::Response& reply) {
    std::this_thread::sleep_for(400ms);
    reply.set_content("Too Late Inc", "text/plain");
  });
  DeviceIdentificationSettings settings;
  settings.mac_vendor_lookup_base_url = service.url();
  // Generous for the answers that must arrive, so a loaded machine never turns them into time-outs.
  settings.vendor_lookup_timeout = 10s;

  // Just the outer white space goes: the two leading spaces and the trailing CR LF are cut, while
  // the inner markup stays as text.
  EXPECT_EQ(vendor_for_mac("00-11-22-33-44-55", settings), "Example Networks <b>Inc</b>");
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.last_request()->target(), "/00-11-22");
  EXPECT_EQ(vendor_for_mac("00:11:23:33:44:55", settings), std::nullopt);
  EXPECT_EQ(vendor_for_mac("00:11:24:33:44:55", settings), std::nullopt);
  EXPECT_EQ(vendor_for_mac("00:11:25:33:44:55", settings), std::nullopt);
  DeviceIdentificationSettings impatient = settings;
  impatient.vendor_lookup_timeout = 100ms;
  EXPECT_EQ(vendor_for_mac("00:11:26:33:44:55", impatient), std::nullopt);  // answer after the time-out

  // The type works the vendor out again, and a vendor from the service has no type of its own.
  service.clear_requests();
  // Two type calls make two requests, so no answer is kept from one call to the next.
  EXPECT_EQ(device_type_for_vendor("00:11:22:33:44:55", std::string("reachable"), settings), "LAN device");
  EXPECT_EQ(device_type_for_vendor("00:11:22:33:44:55", std::nullopt, settings), std::nullopt);
  EXPECT_EQ(service.request_count(), 2u);

  // Table hits, private addresses and prefixes that are not three hexadecimal pairs ask nothing.
  service.clear_requests();
  // The first two get their vendor from the table and the local bit. The others have no valid
  // prefix: no separators, a G that is no hexadecimal digit, and a last group of one digit.
  for (const char* mac : {"B8:27:EB:00:00:00", "aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF", "0G:11:22:33", "00:11:2"}) {
    EXPECT_EQ(mac == std::string("B8:27:EB:00:00:00") || mac == std::string("aa-bb-cc-dd-ee-ff"),
              vendor_for_mac(mac, settings).has_value())
        << mac;
  }
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(lookup_vendor_online("00:11:22:33:44:55", kNoLookup), std::nullopt);
}

TEST(DeviceIdentification, HostNamesOnLoopbackOnly) {
  auto name = lookup_device_hostname("127.0.0.1", kNoLookup);
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  // The text must be a complete dotted IPv4 address and nothing more: a name, three parts, a
  // trailing space and IPv6 all give no host name.
  for (const char* bad : {"", "localhost", "127.0.0", "127.0.0.1 ", "::1"}) {
    EXPECT_EQ(lookup_device_hostname(bad, kNoLookup), std::nullopt) << bad;
  }
}

TEST(DeviceIdentification, HomeTunnelAdapterInAnyCase) {
  for (const char* alias : {"VelmoraHome", "velmorahome", "VELMORAHOME", "vElMoRaHoMe"}) {
    EXPECT_TRUE(is_home_tunnel_adapter(alias)) << alias;
  }
  for (const char* alias : {"VelmoraHome2", "VelmoraHome ", " VelmoraHome", "VelmoraHom", "", "eth0"}) {
    EXPECT_FALSE(is_home_tunnel_adapter(alias)) << alias;
  }
}

TEST(LanDeviceJson, EveryKeyPresentAndSorted) {
  // LanDevice is filled by position: ip, hostname, mac, vendor, deviceType, state, isOnline,
  // isLocalHost. The two flags left out here default to false. Comparing the dumped text shows
  // that a missing value is written as null and keeps its key.
  EXPECT_EQ(lan_device_json(LanDevice{"10.0.0.5", {}, {}, {}, {}, {}}).dump(),
            R"({"deviceType":null,"hostname":null,"ip":"10.0.0.5","isLocalHost":false,"isOnline":false,)"
            R"("mac":null,"state":null,"vendor":null})");
  EXPECT_EQ(lan_device_json(LanDevice{"10.0.0.1", "Router", "aa:bb", "V", "Router", "online", true, false}).dump(),
            R"({"deviceType":"Router","hostname":"Router","ip":"10.0.0.1","isLocalHost":false,"isOnline":true,)"
            R"("mac":"aa:bb","state":"online","vendor":"V"})");
}

TEST(LanScanParsing, InterfaceLinesNeedADefaultRouteAndAUsableAddress) {
  auto routes = parse_default_routes(
      "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n"
      "default dev ppp0 scope link\n"
      "default via not-an-address dev eth1\n"
      "default via 10.9.9.1 dev VelmoraHome\n"
      "10.0.0.0/8 via 10.0.0.1 dev eth2\n");
  EXPECT_EQ(routes.size(), 4u);
  struct Case {
    const char* line;
    std::optional<LanInterface> interface;
  } cases[] = {
      {"2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever",
       LanInterface{0xC0A80101, 0xC0A80114, 24}},
      {"3: ppp0    inet 10.64.0.2/32 scope global ppp0", LanInterface{std::nullopt, 0x0A400002, 32}},
      {"4: eth1    inet 172.16.5.4/16 scope global eth1", LanInterface{std::nullopt, 0xAC100504, 16}},
      {"5: eth2    inet 10.1.1.1/8 scope global eth2", std::nullopt},  // no default route
      {"6: VelmoraHome    inet 10.9.9.2/24 scope global VelmoraHome", std::nullopt},
      {"1: lo    inet 127.0.0.1/8 scope host lo", std::nullopt},
      {"2: eth0    inet 169.254.3.3/16 scope link eth0", std::nullopt},
      {"2: eth0    inet 192.168.1.255/23 scope global eth0", std::nullopt},
      {"2: eth0    inet 192.168.1.20 scope global eth0", std::nullopt},
      {"2: eth0    inet 192.168.1.20/x scope global eth0", std::nullopt},
      {"2: eth0    inet 192.168.1.256/24 scope global eth0", std::nullopt},
      {"2: eth0    inet6 fe80::1/64 scope link", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_interface_line(c.line, routes), c.interface) << c.line;
}

// A /24 has 254 host addresses, 1 to 254; without the machine's own .20 that leaves 253. The /30
// below has the hosts .1 and .2, and taking out the own .1 leaves one.
TEST(LanScanParsing, SweepListCoversSmallSubnetsButNotTheOwnAddress) {
  auto list = build_sweep_list({LanInterface{std::nullopt, *parse_ipv4("192.168.1.20"), 24}});
  ASSERT_EQ(list.size(), 253u);
  EXPECT_EQ(list.front(), *parse_ipv4("192.168.1.1"));
  EXPECT_EQ(list.back(), *parse_ipv4("192.168.1.254"));
  EXPECT_EQ(std::count(list.begin(), list.end(), *parse_ipv4("192.168.1.20")), 0);
  EXPECT_EQ(build_sweep_list({LanInterface{std::nullopt, *parse_ipv4("10.0.0.1"), 30}}),
            (std::vector<uint32_t>{*parse_ipv4("10.0.0.2")}));
  // /0, /16 and /23 are too wide and give no sweep, /31 and /32 have no hosts between network and
  // broadcast address, and 33 is no IPv4 prefix. The unary plus prints the uint8_t as a number
  // instead of a character.
  for (uint8_t prefix : {0, 16, 23, 31, 32, 33}) {
    EXPECT_TRUE(build_sweep_list({LanInterface{std::nullopt, *parse_ipv4("10.0.0.1"), prefix}}).empty()) << +prefix;
  }
}

TEST(LanScanParsing, NeighbourLinesInTheFourLiveStates) {
  LanScanSettings settings;
  std::vector<std::string> looked_up;
  // Records the addresses it is asked about, so the end of the test can show that refused lines
  // cost no look-up.
  settings.hostname_lookup = [&](const std::string& ip) -> std::optional<std::string> {
    looked_up.push_back(ip);
    return ip == "192.168.1.7" ? std::optional<std::string>("printer.lan") : std::nullopt;
  };
  // The "router" flag sits between MAC and state and must not be taken for the state.
  auto device = parse_neighbor_line("192.168.1.7 dev eth0 lladdr b8:27:eb:01:02:03 router STALE", settings);
  ASSERT_TRUE(device);
  // The tools' forms: the MAC text with dashes, and "online" for every device the table lists.
  EXPECT_EQ(*device, (LanDevice{"192.168.1.7", "printer.lan", "b8-27-eb-01-02-03", "Raspberry Pi",
                                "Single-board computer", "online", true, false}));
  device = parse_neighbor_line("192.168.1.8 dev eth0 lladdr 00:11:22:33:44:55 REACHABLE", settings);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->deviceType, "LAN device");
  EXPECT_EQ(device->state, "online");
  EXPECT_EQ(device->mac, "00-11-22-33-44-55");
  for (const char* line : {"192.168.1.9 dev eth0 lladdr 00:11:22:33:44:55 DELAY",
                           "192.168.1.9 dev eth0 lladdr 00:11:22:33:44:55 PROBE"}) {
    EXPECT_TRUE(parse_neighbor_line(line, settings)) << line;
  }
  looked_up.clear();
  // These fail on a state other than the four in exact capitals, an all-zero or broadcast MAC, or
  // an address that is link-local, ends in 255, is multicast or is IPv6.
  for (const char* line : {
           "192.168.1.9 dev eth0  FAILED",
           "192.168.1.9 dev eth0  INCOMPLETE",
           "192.168.1.9 dev eth0 lladdr 00:11:22:33:44:55 PERMANENT",
           "192.168.1.9 dev eth0 lladdr 00:11:22:33:44:55 reachable",
           "192.168.1.9 dev eth0 lladdr 00:00:00:00:00:00 REACHABLE",
           "192.168.1.9 dev eth0 lladdr ff:ff:ff:ff:ff:ff REACHABLE",
           "169.254.1.1 dev eth0 lladdr 00:11:22:33:44:55 REACHABLE",
           "192.168.1.255 dev eth0 lladdr 00:11:22:33:44:55 REACHABLE",
           "224.0.0.1 dev eth0 lladdr 01:00:5e:00:00:01 REACHABLE",
           "fe80::1 dev eth0 lladdr 00:11:22:33:44:55 REACHABLE",
           "",
       }) {
    EXPECT_FALSE(parse_neighbor_line(line, settings)) << line;
  }
  EXPECT_TRUE(looked_up.empty());
}

TEST(LanScanParsing, MergeFillsOnlyWhatIsMissing) {
  LanDevice gateway{"192.168.1.1", "Router", std::nullopt, std::nullopt, "Router", "online", true, false};
  // Hostname, type and state are already set and stay; the empty mac and vendor are filled from
  // the second device. isOnline stays true although the second says false, and isLocalHost is not
  // taken over.
  merge_lan_device(gateway, LanDevice{"192.168.1.1", "gw.lan", "00:1e:10:00:00:01", "Router / network device",
                                      "Router / network device", "stale", false, true});
  EXPECT_EQ(gateway, (LanDevice{"192.168.1.1", "Router", "00:1e:10:00:00:01", "Router / network device", "Router",
                                "online", true, false}));
  // Here isOnline goes from false to true, so either entry can mark the device online.
  LanDevice offline{"10.0.0.3", {}, {}, {}, {}, {}};
  merge_lan_device(offline, LanDevice{"10.0.0.3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "stale",
                                      true, false});
  EXPECT_TRUE(offline.isOnline);
  EXPECT_EQ(offline.state, "stale");
}

// Answers `ip` and `ping` from recorded output.
class RecordedTools : public RecordingProcessRunner {
 public:
  // Tells the scan's `ip` calls apart by position: "addr" as third argument gives the addresses,
  // "route" as second the routes, and any other call gets the neighbours. The [=] copies the
  // strings, since the handler runs after the constructor's parameters are gone.
  RecordedTools(std::string addresses, std::string routes, std::string neighbours) {
    on_run("ip", [=](const ProcessRequest& request) -> Result<ProcessOutput> {
      const auto& args = request.args;
      std::string out = args.size() > 2 && args[2] == "addr"    ? addresses
                        : args.size() > 1 && args[1] == "route" ? routes
                                                                : neighbours;
      return ProcessOutput{0, 0, out, ""};
    });
    // Exit code 1 is ping's "no reply", so the devices in these tests come from the addresses,
    // routes and neighbours, not from a ping's result.
    on_run("ping", exits_with(1));
  }
};

LanScanSettings recorded_settings() {
  LanScanSettings settings;
  settings.computer_name = "den-pc";
  // Although the gateway has a name here, the expected list below shows "Router" for it: the fixed
  // gateway name wins over a looked-up one.
  settings.hostname_lookup = [](const std::string& ip) -> std::optional<std::string> {
    return ip == "192.168.1.1" ? std::optional<std::string>("gateway.lan") : std::nullopt;
  };
  return settings;
}

TEST(LanScan, MergesOwnGatewayAndNeighboursInNumericOrder) {
  // Loopback, the tunnel in lower case and docker0, which has no default route, are refused, and
  // the neighbours behind the latter two go with them. The first two lines end in CR LF and must
  // parse all the same.
  RecordedTools tools(
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\r\n"
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever\r\n"
      "3: wlan0    inet 172.16.5.4/16 brd 172.16.255.255 scope global wlan0\n"
      "4: velmorahome    inet 10.100.0.1/24 scope global velmorahome\n"
      "5: docker0    inet 172.17.0.1/16 scope global docker0\n",
      "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
      "default via 172.16.0.1 dev wlan0 metric 600\n"
      "default via 10.100.0.9 dev velmorahome\n",
      "192.168.1.10 dev eth0 lladdr 00:50:56:aa:bb:cc REACHABLE\n"
      "192.168.1.9 dev eth0 lladdr 7a:11:22:33:44:55 STALE\n"
      "192.168.1.1 dev eth0 lladdr 00:1e:10:aa:bb:cc router REACHABLE\n"
      "192.168.1.20 dev eth0 lladdr 00:11:22:33:44:55 REACHABLE\n"
      "172.16.200.3 dev wlan0 lladdr 08:00:27:00:00:01 DELAY\n"
      "10.100.0.5 dev velmorahome lladdr 00:11:22:33:44:56 REACHABLE\n"
      "172.17.0.2 dev docker0 lladdr 02:42:ac:11:00:02 REACHABLE\n"
      "192.168.1.30 dev eth0  FAILED\n");
  ScopedProcessRunner installed(&tools);
  auto settings = recorded_settings();
  auto devices = scan_lan_devices(settings);

  std::vector<LanDevice> expected = {
      {"172.16.0.1", "Router", std::nullopt, std::nullopt, "Router", "online", true, false},
      {"172.16.5.4", "den-pc", std::nullopt, "This PC", "Linux desktop", "online", true, true},
      {"172.16.200.3", std::nullopt, "08-00-27-00-00-01", "VirtualBox", "Virtual machine", "online", true, false},
      {"192.168.1.1", "Router", "00-1e-10-aa-bb-cc", "Router / network device", "Router", "online", true, false},
      {"192.168.1.9", std::nullopt, "7a-11-22-33-44-55", "Private Wi-Fi address",
       "Phone/tablet or private-address device", "online", true, false},
      {"192.168.1.10", std::nullopt, "00-50-56-aa-bb-cc", "VMware", "Virtual machine", "online", true, false},
      {"192.168.1.20", "den-pc", "00-11-22-33-44-55", "This PC", "Linux desktop", "online", true, true},
  };
  EXPECT_EQ(devices, expected);

  // Only the /24 is swept, every tool with a time-out.
  auto pings = tools.calls_of("ping");
  ASSERT_EQ(pings.size(), 253u);
  std::set<std::string> pinged;
  for (const auto& ping : pings) {
    ASSERT_EQ(ping.args.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(ping.args.begin(), ping.args.begin() + 4),
              (std::vector<std::string>{"-c", "1", "-W", "0.25"}));
    EXPECT_TRUE(ping.timeout.has_value());
    pinged.insert(ping.args[4]);
  }
  // A set drops duplicates, so a full size shows that no address was pinged twice.
  EXPECT_EQ(pinged.size(), 253u);
  EXPECT_FALSE(pinged.contains("192.168.1.20"));
  for (const auto& call : tools.calls_of("ip")) EXPECT_TRUE(call.timeout.has_value());
}

TEST(LanScan, EachUnknownDeviceAsksTheVendorServiceOnce) {
  testing::LoopbackServer service;
  service.reply("GET", "/00-11-22", 200, "Example Networks");
  RecordedTools tools("2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n",
                      "default via 192.168.1.1 dev eth0\n",
                      "192.168.1.10 dev eth0 lladdr 00:11:22:aa:bb:cc REACHABLE\n"
                      "192.168.1.1 dev eth0 lladdr 00:1e:10:aa:bb:cc router REACHABLE\n");
  ScopedProcessRunner installed(&tools);
  auto settings = recorded_settings();
  settings.identification.mac_vendor_lookup_base_url = service.url();
  auto devices = scan_lan_devices(settings);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1].ip, "192.168.1.10");
  EXPECT_EQ(devices[1].vendor, "Example Networks");
  EXPECT_EQ(devices[1].deviceType, "LAN device");
  // vendor_for_mac and device_type_for_vendor called one after the other would send two requests;
  // the count of 1 holds as long as the scan uses the first answer for the type too.
  EXPECT_EQ(service.request_count(), 1u) << "one look-up for the one unknown device, none for the table's router";
}

TEST(LanScan, OneWorkerPingsFromTheEndOfTheList) {
  RecordedTools tools("2: eth0    inet 10.0.0.2/29 scope global eth0\n", "default via 10.0.0.1 dev eth0\n", "");
  ScopedProcessRunner installed(&tools);
  auto settings = recorded_settings();
  settings.ping_workers = 1;
  scan_lan_devices(settings);
  std::vector<std::string> order;
  for (const auto& ping : tools.calls_of("ping")) order.push_back(ping.args.back());
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.6", "10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.1"}));
}

// Without `ip` no interface is known, so there is nothing to sweep, and the failure reaches the
// caller as an empty list.
TEST(LanScan, ToolsThatCannotRunGiveAnEmptyResult) {
  RecordingProcessRunner tools;
  tools.on_run("ip", [](const ProcessRequest&) -> Result<ProcessOutput> { return Error("program not found"); });
  ScopedProcessRunner installed(&tools);
  EXPECT_TRUE(scan_lan_devices(recorded_settings()).empty());
  EXPECT_TRUE(tools.calls_of("ping").empty());
}

// A scan that runs until the test lets it finish.
class GatedScan {
 public:
  std::vector<LanDevice> run() {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > finished_; });
    ++finished_;
    changed_.notify_all();
    return {LanDevice{"10.0.0." + std::to_string(finished_), {}, {}, {}, {}, {}}};
  }
  // Lets one run end and waits until it has. The target is read under the same lock before the
  // release, so the run cannot finish unseen. If no scan has started or is about to, this blocks
  // without a limit.
  void finish_one() {
    std::unique_lock lock(mutex_);
    size_t target = finished_ + 1;
    ++released_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ >= target; });
  }
  bool wait_started(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return started_ >= count; });
  }
  size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ and only counted up. released_ minus finished_ is the number of runs still
  // allowed to end.
  size_t started_ = 0, finished_ = 0, released_ = 0;
};

// finish_one can return before the scanner has stored the new list, so the list is polled for,
// about one second in all. A poll can itself start a scan when the list is stale; with the manual
// clock standing still, a list just stored stays fresh.
bool wait_for_list(LanScanner& scanner, const std::string& first_ip) {
  for (int i = 0; i < 500; ++i) {
    auto list = scanner.list_local_devices();
    if (!list.empty() && list[0].ip == first_ip) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(LanScanner, ScansDoNotOverlapAndStaleListsStartOneInTheBackground) {
  ManualClock clock = ManualClock::at_unix_seconds(1'800'000'000);
  ScopedTime time(&clock);
  // Declared before the scanner and so destroyed after it, because the scanner's function holds a
  // reference to it.
  GatedScan gate;
  LanScanner scanner([&] { return gate.run(); });

  EXPECT_TRUE(scanner.list_local_devices().empty());  // no scan yet: starts one
  ASSERT_TRUE(gate.wait_started(1));
  // Arrives while the first scan is blocked in the gate. It neither starts a second scan nor
  // queues one: the count is still 1 after the first ends and at the later check.
  scanner.start_scan_now();
  EXPECT_TRUE(scanner.list_local_devices().empty());
  gate.finish_one();
  ASSERT_TRUE(wait_for_list(scanner, "10.0.0.1"));
  EXPECT_EQ(gate.started(), 1u);

  // The limit is 180 seconds: at 179 the list is fresh and no scan starts; one second later the
  // same call returns the old list and starts one.
  clock.advance(179s);
  EXPECT_EQ(scanner.list_local_devices().at(0).ip, "10.0.0.1");
  // A scan started in the background needs real time to show up, which the manual clock does not
  // give.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.started(), 1u);
  clock.advance(1s);
  EXPECT_EQ(scanner.list_local_devices().at(0).ip, "10.0.0.1");  // the old list, at once
  ASSERT_TRUE(gate.wait_started(2));
  scanner.list_local_devices();
  scanner.start_scan_now();
  gate.finish_one();
  ASSERT_TRUE(wait_for_list(scanner, "10.0.0.2"));
  EXPECT_EQ(gate.started(), 2u);

  // A scan on request runs even when the list is fresh.
  scanner.start_scan_now();
  ASSERT_TRUE(gate.wait_started(3));
  // Lets the blocked scan return before the scanner and the gate are destroyed.
  gate.finish_one();
}

TEST(LanScanner, PeriodicScansRunUntilTheScannerGoes) {
  std::atomic<int> scans{0};
  {
    LanScanner scanner([&] {
      ++scans;
      return std::vector<LanDevice>{};
    });
    scanner.start_periodic_scan(5ms);
    // Three scans need the period to repeat, not just fire once. The loop gives up after about two
    // seconds.
    for (int i = 0; i < 1000 && scans < 3; ++i) std::this_thread::sleep_for(2ms);
  }
  // Read once the closing brace has destroyed the scanner. From then on no scan may run, and the
  // 20 ms pause below is four periods long, enough for a leftover timer to show.
  int after = scans;
  EXPECT_GE(after, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(scans, after);
}

// Two namespaces joined by a veth pair, made and removed by the test.
class VethPair {
 public:
  VethPair() {
    // The chain stops at the first command that fails. The link must exist before its ends get
    // addresses, and the default route comes last because its gateway is reachable only once va
    // has an address and is up. Without that route the scan would refuse va.
    ok_ = scanning_.ok() && peer_.ok() &&
          testing::run_ip({"-n", scanning_.name(), "link", "add", "va", "type", "veth", "peer", "name", "vb",
                           "netns", peer_.name()}) &&
          testing::run_ip({"-n", scanning_.name(), "addr", "add", "10.231.7.1/29", "dev", "va"}) &&
          testing::run_ip({"-n", scanning_.name(), "link", "set", "va", "up"}) &&
          testing::run_ip({"-n", peer_.name(), "addr", "add", "10.231.7.2/29", "dev", "vb"}) &&
          testing::run_ip({"-n", peer_.name(), "link", "set", "vb", "up"}) &&
          testing::run_ip({"-n", scanning_.name(), "route", "add", "default", "via", "10.231.7.2"});
  }
  bool ok() const { return ok_; }
  const std::string& scanning_namespace() const { return scanning_.name(); }
  // Names the peer's namespace with -n and uses the system runner, so the answer does not depend
  // on the runner a test has installed. The result is empty when the command or the search fails.
  std::string peer_mac() const {
    auto out = system_process_runner().run({"ip", {"-n", peer_.name(), "-o", "link", "show", "vb"}, {}, {}, 5s, {}});
    if (!out.ok()) return {};
    auto at = out->stdout_bytes.find("link/ether ");
    // "link/ether " is 11 characters long and a MAC in text form is 17.
    return at == std::string::npos ? std::string() : out->stdout_bytes.substr(at + 11, 17);
  }

 private:
  testing::NetworkNamespace scanning_{"velm-scan-a"};
  testing::NetworkNamespace peer_{"velm-scan-b"};
  bool ok_ = false;
};

TEST(LanScan, SweepInsideANetworkNamespaceFindsTheOtherEnd) {
  VethPair pair;
  if (!pair.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  testing::NamespaceProcessRunner runner(pair.scanning_namespace());
  ScopedProcessRunner installed(&runner);
  LanScanSettings settings;
  settings.computer_name = "ns-pc";
  settings.hostname_lookup = [](const std::string&) { return std::optional<std::string>(); };
  auto devices = scan_lan_devices(settings);
  // The sweep pings .2 to .6 of the /29, but .3 to .6 do not exist, so the two ends of the pair
  // are all that is listed.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (LanDevice{"10.231.7.1", "ns-pc", std::nullopt, "This PC", "Linux desktop", "online", true,
                                   true}));
  EXPECT_EQ(devices[1].ip, "10.231.7.2");
  // The far end is also the default gateway, hence this name although the look-up gives none.
  EXPECT_EQ(devices[1].hostname, "Router");
  // The MAC text in the tools' dashed form.
  std::string dashed = pair.peer_mac();
  std::replace(dashed.begin(), dashed.end(), ':', '-');
  EXPECT_EQ(devices[1].mac, dashed);
  EXPECT_FALSE(pair.peer_mac().empty());
}

}  // namespace
}  // namespace velmora::private_server
