// The LAN scan and the scanner that keeps its result.
#include "private_server_service/src/scan/lan_scan.h"

#include <algorithm>
#include <unistd.h>

#include <charconv>

#include "base/clock.h"
#include "base/process_runner.h"
#include "base/utf8.h"

namespace velmora::private_server {
namespace {

// Finds the devices of the local network by running system tools and reading their text output,
// and keeps the latest result for callers. A scan goes from default routes to interfaces, pings
// the small subnets, and then reads the neighbour table into a map keyed by address. The scanner
// runs that work on its own thread, at most one scan at a time, with `running_` as the claim a
// caller takes before starting. `state_mutex_` guards the result and the claim, `threads_mutex_`
// the threads and the stop flag; where both are held, `threads_mutex_` is taken first.
constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// Splits at runs of whitespace, so there are no empty words. The words are views into `line`,
// which must stay alive while they are used.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while ((at = line.find_first_not_of(kWhitespace, at)) != std::string_view::npos) {
    size_t end = line.find_first_of(kWhitespace, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

// Standard output of a tool run with a time-out, as lines; nothing when it could not run.
std::vector<std::string> tool_lines(const std::string& program, std::vector<std::string> args,
                                    std::chrono::milliseconds timeout) {
  ProcessRequest request;
  request.program = program;
  request.args = std::move(args);
  request.timeout = timeout;
  auto output = process_runner().run(request);
  std::vector<std::string> lines;
  if (!output.ok()) return lines;
  std::string text = to_lossy_utf8(output->stdout_bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed still counts, while a line feed at the very end adds no
    // empty line. Blank lines in between are kept.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool in_subnet(uint32_t address, const LanInterface& interface) {
  if (interface.prefix_length > 32) return false;
  // A prefix length of 0 needs its own answer, because shifting a 32-bit value by 32 is undefined.
  if (interface.prefix_length == 0) return true;
  const uint32_t mask = ~uint32_t{0} << (32 - interface.prefix_length);
  return (address & mask) == (interface.address & mask);
}

std::optional<std::string> own_host_name(const LanScanSettings& settings) {
  std::string name;
  if (settings.computer_name) {
    name = *settings.computer_name;
  } else {
    char buffer[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it was cut.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    name = buffer;
  }
  // The name ends up in JSON text, which has to be UTF-8, so other bytes count as no name.
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> hostname_of(const std::string& ip, const LanScanSettings& settings) {
  if (settings.hostname_lookup) return settings.hostname_lookup(ip);
  return lookup_device_hostname(ip, settings.identification);
}

}  // namespace

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Three digits at most also means that from_chars cannot overflow, so its result needs no
    // check.
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string ipv4_text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Leaves out loopback, multicast, link-local 169.254.x.x, addresses starting with 255, and those
// ending in 255 whatever the prefix length.
bool is_usable_lan_address(uint32_t address) {
  const uint32_t a = address >> 24;
  const uint32_t b = address >> 16 & 0xFF;
  const uint32_t d = address & 0xFF;
  return a != 127 && a != 255 && !(a >= 224 && a <= 239) && !(a == 169 && b == 254) && d != 255;
}

std::map<std::string, std::optional<uint32_t>> parse_default_routes(std::string_view ip_route_output) {
  std::map<std::string, std::optional<uint32_t>> routes;
  size_t start = 0;
  while (start <= ip_route_output.size()) {
    size_t end = ip_route_output.find('\n', start);
    if (end == std::string_view::npos) end = ip_route_output.size();
    auto fields = words(ip_route_output.substr(start, end - start));
    start = end + 1;
    if (fields.empty() || fields[0] != "default") continue;
    std::optional<uint32_t> gateway;
    std::string device;
    // Stops one word early so that a keyword at the end of the line, with no value after it, is
    // not read past.
    for (size_t i = 1; i + 1 < fields.size(); ++i) {
      if (fields[i] == "via") gateway = parse_ipv4(fields[i + 1]);
      if (fields[i] == "dev") device = std::string(fields[i + 1]);
    }
    // emplace leaves an existing entry alone, so the first default route listed for a device wins.
    if (!device.empty()) routes.emplace(device, gateway);
  }
  return routes;
}

std::optional<LanInterface> parse_interface_line(std::string_view line,
                                                 const std::map<std::string, std::optional<uint32_t>>& default_routes) {
  // "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\ valid_lft …"
  auto fields = words(line);
  if (fields.size() < 4 || fields[2] != "inet") return std::nullopt;
  std::string_view alias = fields[1];
  // A name such as "eth0@if5" is cut to "eth0", the form in which it can match a key of the
  // routes.
  if (size_t at = alias.find('@'); at != std::string_view::npos) alias = alias.substr(0, at);
  if (is_home_tunnel_adapter(alias)) return std::nullopt;
  auto route = default_routes.find(std::string(alias));
  // Interfaces without a default route are not scanned, which leaves out purely internal bridges,
  // for example.
  if (route == default_routes.end()) return std::nullopt;

  std::string_view cidr = fields[3];
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv4(cidr.substr(0, slash));
  std::string_view prefix = cidr.substr(slash + 1);
  // from_chars does not accept a plus sign, so one is removed first.
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  unsigned prefix_length = 0;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), prefix_length);
  // The number must use up the whole text, so "24x" fails. Lengths from 33 to 255 fit the field
  // and pass here; build_sweep_list skips them and in_subnet matches nothing for them.
  if (!address || prefix.empty() || ec != std::errc() || end != prefix.data() + prefix.size() || prefix_length > 255) {
    return std::nullopt;
  }
  if (!is_usable_lan_address(*address)) return std::nullopt;
  return LanInterface{route->second, *address, static_cast<uint8_t>(prefix_length)};
}

std::vector<uint32_t> build_sweep_list(const std::vector<LanInterface>& interfaces) {
  std::vector<uint32_t> list;
  for (const auto& interface : interfaces) {
    // The limits keep a sweep to at most 253 addresses per interface. Larger subnets are not
    // pinged, but their known neighbours are still reported.
    if (interface.prefix_length < 24 || interface.prefix_length > 30) continue;
    const uint32_t mask = ~uint32_t{0} << (32 - interface.prefix_length);
    const uint32_t network = interface.address & mask;
    const uint32_t broadcast = interface.address | ~mask;
    for (uint32_t address = network + 1; address < broadcast; ++address) {
      if (address != interface.address) list.push_back(address);
    }
  }
  return list;
}

std::optional<LanDevice> parse_neighbor_line(std::string_view line, const LanScanSettings& settings) {
  // "192.168.1.1 dev eth0 lladdr 00:11:22:33:44:55 router REACHABLE"
  auto fields = words(line);
  if (fields.size() < 2) return std::nullopt;
  auto address = parse_ipv4(fields[0]);
  if (!address || !is_usable_lan_address(*address)) return std::nullopt;
  std::optional<std::string> mac;
  for (size_t i = 1; i + 1 < fields.size(); ++i) {
    if (fields[i] == "lladdr") mac = std::string(fields[i + 1]);
  }
  // Without a real hardware address the entry does not show that a device answered, so the
  // all-zero and broadcast addresses are dropped too.
  if (!mac || mac->empty() || *mac == "00:00:00:00:00:00" || *mac == "ff:ff:ff:ff:ff:ff") return std::nullopt;
  // The state is the last word of the line. States not named below, such as FAILED or INCOMPLETE,
  // drop the entry.
  const std::string_view kernel_state = fields.back();
  std::string state;
  if (kernel_state == "REACHABLE") state = "reachable";
  else if (kernel_state == "STALE") state = "stale";
  else if (kernel_state == "DELAY") state = "delay";
  else if (kernel_state == "PROBE") state = "probe";
  else return std::nullopt;

  // The neighbour table is this system's one table of both the address resolution and the neighbour
  // states, so its devices read as listed in both: the MAC text in the tools' dashed form and the
  // state "online"; the kernel's state still makes an unknown maker a "LAN device".
  std::replace(mac->begin(), mac->end(), ':', '-');
  LanDevice device;
  device.ip = std::string(fields[0]);
  // This and the vendor look-up can each block up to their time-out, and neighbours are handled
  // one after another, so they largely decide how long a scan takes.
  device.hostname = hostname_of(device.ip, settings);
  device.mac = mac;
  // One vendor look-up per device: the type comes from the vendor already found.
  device.vendor = vendor_for_mac(*mac, settings.identification);
  device.deviceType = device_type_of_vendor(device.vendor, state);
  device.state = "online";
  device.isOnline = true;
  return device;
}

// Fills gaps only, so what the scan entered first wins: a gateway keeps its name and type "Router"
// and gains the MAC address and vendor from its neighbour entry. The address and `isLocalHost` are
// left as they were.
void merge_lan_device(LanDevice& existing, const LanDevice& added) {
  for (auto member : {&LanDevice::hostname, &LanDevice::mac, &LanDevice::vendor, &LanDevice::deviceType,
                      &LanDevice::state}) {
    if (!(existing.*member)) existing.*member = added.*member;
  }
  existing.isOnline = existing.isOnline || added.isOnline;
}

// The ping output is ignored. The point is that sending to an address makes the kernel resolve it,
// which fills the neighbour table read afterwards. The list is taken by value because the workers
// empty it.
void ping_sweep(std::vector<uint32_t> sweep_list, const LanScanSettings& settings) {
  if (sweep_list.empty()) return;
  std::mutex list_mutex;
  auto worker = [&] {
    for (;;) {
      uint32_t address;
      {
        // Held only while an address is taken, so the pings themselves run in parallel.
        std::lock_guard lock(list_mutex);
        if (sweep_list.empty()) return;
        address = sweep_list.back();
        sweep_list.pop_back();
      }
      (void)tool_lines(settings.ping_program, {"-c", "1", "-W", "0.25", ipv4_text(address)}, settings.ping_timeout);
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 0; i < settings.ping_workers; ++i) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the workers already started share the rest of the list
    }
  }
  // With zero workers configured, or when no thread could be started, the calling thread does the
  // sweep alone.
  if (workers.empty()) worker();
  // The workers use the list and the mutex of this call by reference, so they must end before it
  // returns.
  for (auto& thread : workers) thread.join();
}

std::vector<LanDevice> scan_lan_devices(const LanScanSettings& settings) {
  std::string routes_text;
  for (const auto& line : tool_lines(settings.ip_program, {"-4", "route", "show", "default"}, settings.tool_timeout)) {
    routes_text += line + "\n";
  }
  const auto default_routes = parse_default_routes(routes_text);
  std::vector<LanInterface> interfaces;
  for (const auto& line : tool_lines(settings.ip_program, {"-o", "-4", "addr", "show"}, settings.tool_timeout)) {
    if (auto interface = parse_interface_line(line, default_routes)) interfaces.push_back(*interface);
  }

  // Must come before the neighbour table is read, as it is what brings silent devices into that
  // table.
  ping_sweep(build_sweep_list(interfaces), settings);

  // Keyed by the numeric address, so each address appears once and the result is in numeric order,
  // with .9 before .10.
  std::map<uint32_t, LanDevice> devices;
  for (const auto& interface : interfaces) {
    // Assigning replaces an entry already made for this address, so this computer's own address
    // wins over a gateway entry from an earlier interface. The gateway below is added only where
    // nothing stands yet.
    devices[interface.address] = LanDevice{ipv4_text(interface.address), own_host_name(settings), std::nullopt,
                                           "This PC", "Linux desktop", "online", true, true};
    if (interface.gateway && !devices.contains(*interface.gateway)) {
      devices[*interface.gateway] = LanDevice{ipv4_text(*interface.gateway), "Router", std::nullopt, std::nullopt,
                                              "Router", "online", true, false};
    }
  }

  for (const auto& line : tool_lines(settings.ip_program, {"-4", "neigh", "show"}, settings.tool_timeout)) {
    auto device = parse_neighbor_line(line, settings);
    if (!device) continue;
    auto address = parse_ipv4(device->ip);
    if (!address || !is_usable_lan_address(*address)) continue;
    bool member = false;
    // The table also covers interfaces that were not selected above; a neighbour counts only if it
    // lies in the subnet of a selected one.
    for (const auto& interface : interfaces) member = member || in_subnet(*address, interface);
    if (!member) continue;
    auto existing = devices.find(*address);
    if (existing != devices.end()) {
      merge_lan_device(existing->second, *device);
    } else {
      devices.emplace(*address, std::move(*device));
    }
  }

  std::vector<LanDevice> result;
  result.reserve(devices.size());
  for (auto& [address, device] : devices) result.push_back(std::move(device));
  return result;
}

LanScanner::LanScanner(ScanFunction scan) : scan_(std::move(scan)) {}

LanScanner::~LanScanner() {
  {
    // Setting the flag under the mutex keeps the periodic thread from missing the signal between
    // its check and its wait.
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // Joined without holding `threads_mutex_`, which the periodic thread needs in order to wake up
  // and finish.
  if (periodic_thread_.joinable()) periodic_thread_.join();
  // Holding the mutex during this join cannot block the scan thread, which takes only
  // `state_mutex_`.
  std::lock_guard lock(threads_mutex_);
  if (scan_thread_.joinable()) scan_thread_.join();
}

void LanScanner::start_scan_now() {
  {
    std::lock_guard lock(state_mutex_);
    if (running_) return;
    // Check and claim happen under one lock, so of several simultaneous callers only one goes on
    // to start a thread.
    running_ = true;
  }
  start_scan_thread();
}

// Answers at once with the stored result and never waits for the scan it starts, though starting
// may join a finished thread. A result 200 seconds old is returned as it is and a new scan begins;
// the first call gives an empty list unless a scan has already finished.
std::vector<LanDevice> LanScanner::list_local_devices() {
  std::vector<LanDevice> copy;
  bool start = false;
  {
    std::lock_guard lock(state_mutex_);
    copy = devices_;
    if (!running_ &&
        (!last_scan_at_ || velmora::clock().now() - *last_scan_at_ >= std::chrono::seconds(180))) {
      running_ = true;
      start = true;
    }
  }
  if (start) start_scan_thread();
  return copy;
}

void LanScanner::start_periodic_scan(std::chrono::milliseconds period) {
  std::lock_guard lock(threads_mutex_);
  // A repeated call changes nothing, so the period of the first one stays in force.
  if (periodic_thread_.joinable() || stopping_) return;
  periodic_thread_ = std::thread([this, period] {
    std::unique_lock lock(threads_mutex_);
    while (!stopping_) {
      // start_scan_now reaches start_scan_thread, which locks this same mutex; keeping it locked
      // here would deadlock.
      lock.unlock();
      start_scan_now();
      lock.lock();
      // Waits for the period but returns as soon as the destructor sets the flag, so shutdown does
      // not sit out the interval.
      stop_signal_.wait_for(lock, period, [this] { return stopping_; });
    }
  });
}

void LanScanner::start_scan_thread() {
  std::lock_guard lock(threads_mutex_);
  // `running` was set by the caller, so the previous scan thread has stored its result.
  if (scan_thread_.joinable()) scan_thread_.join();
  if (stopping_) {
    std::lock_guard state(state_mutex_);
    // The caller's claim is given back, since no scan thread will run to clear it.
    running_ = false;
    return;
  }
  try {
    scan_thread_ = std::thread([this] { run_scan_and_store(); });
  } catch (const std::system_error&) {
    std::lock_guard state(state_mutex_);
    // Without this a failed start would leave the claim set for good, and no later scan could
    // begin.
    running_ = false;
  }
}

void LanScanner::run_scan_and_store() {
  // Runs without a lock, so callers can still read the previous result during a long scan.
  auto devices = scan_();
  std::lock_guard lock(state_mutex_);
  devices_ = std::move(devices);
  // The age counts from the end of the scan. Result, time and claim change under one lock, so a
  // reader never sees a finished scan with the old list.
  last_scan_at_ = velmora::clock().now();
  running_ = false;
}

}  // namespace velmora::private_server
