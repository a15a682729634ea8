// The LAN scan: the machine's IPv4 interfaces with a default route (`ip -o -4 addr show`,
// `ip -4 route show default`), a ping sweep of their small subnets so the neighbour table learns
// who answers, the neighbour table (`ip -4 neigh show`), merged into one record per address in
// numeric order. The scanner keeps the last result and starts scans without ever making a
// caller wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "private_server_service/src/scan/device_identification.h"
#include "private_server_service/src/scan/lan_device.h"

namespace velmora::private_server {

struct LanInterface {
  std::optional<uint32_t> gateway;
  uint32_t address = 0;  // host order: the first octet is the most significant byte
  uint8_t prefix_length = 0;
  bool operator==(const LanInterface&) const = default;
};

struct LanScanSettings {
  DeviceIdentificationSettings identification;
  std::string ip_program = "ip";
  std::string ping_program = "ping";
  // Every tool run is killed when it takes longer than this (ping waits 250 ms itself).
  std::chrono::milliseconds tool_timeout{10'000};
  std::chrono::milliseconds ping_timeout{3'000};
  size_t ping_workers = 32;
  // The host name of the PC's own entry; the system's host name when absent.
  std::optional<std::string> computer_name;
  // Reverse look-up of an address; lookup_device_hostname with the settings when empty.
  std::function<std::optional<std::string>(const std::string& ip)> hostname_lookup;
};

std::optional<uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(uint32_t address);
// Not loopback, broadcast, multicast, link-local, nor a .255 host.
bool is_usable_lan_address(uint32_t address);

// The interface of each default route that names a next hop: "default via <gw> dev <name> …".
std::map<std::string, std::optional<uint32_t>> parse_default_routes(std::string_view ip_route_output);

// One line of `ip -o -4 addr show`, kept when its interface has a default route, its address is
// usable and it is not the home tunnel.
std::optional<LanInterface> parse_interface_line(std::string_view line,
                                                 const std::map<std::string, std::optional<uint32_t>>& default_routes);

// Addresses of every /24 to /30 interface's subnet but its own, in ascending order per interface.
std::vector<uint32_t> build_sweep_list(const std::vector<LanInterface>& interfaces);

// One line of `ip -4 neigh show`, kept when it has a link-layer address other than all zeros or
// all ones, a usable address and one of the states REACHABLE, STALE, DELAY or PROBE.
std::optional<LanDevice> parse_neighbor_line(std::string_view line, const LanScanSettings& settings);

// Fills the null texts of `existing` from `added`; online when either is.
void merge_lan_device(LanDevice& existing, const LanDevice& added);

// Pings every address of the list with `ping -c 1 -W 0.25`, from the end of the list backwards,
// on the settings' number of workers.
void ping_sweep(std::vector<uint32_t> sweep_list, const LanScanSettings& settings);

// One whole scan; never fails (a tool that cannot run contributes nothing).
std::vector<LanDevice> scan_lan_devices(const LanScanSettings& settings);

// Keeps the result of the last scan; at most one scan runs at a time.
class LanScanner {
 public:
  using ScanFunction = std::function<std::vector<LanDevice>()>;
  explicit LanScanner(ScanFunction scan);
  // Stops the periodic thread and waits for a running scan.
  ~LanScanner();
  LanScanner(const LanScanner&) = delete;
  LanScanner& operator=(const LanScanner&) = delete;

  // Starts a scan unless one is running.
  void start_scan_now();
  // The stored list at once; starts a scan first when none has finished yet or the last one
  // finished 180 seconds ago or more (on the clock interface).
  std::vector<LanDevice> list_local_devices();
  // Calls start_scan_now at once and then after every period, until the scanner goes.
  void start_periodic_scan(std::chrono::milliseconds period);

 private:
  void start_scan_thread();
  void run_scan_and_store();

  ScanFunction scan_;
  std::mutex state_mutex_;
  std::vector<LanDevice> devices_;
  std::optional<std::chrono::system_clock::time_point> last_scan_at_;
  bool running_ = false;

  std::mutex threads_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread scan_thread_;
  std::thread periodic_thread_;
};

}  // namespace velmora::private_server
