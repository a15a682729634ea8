// Vendor, device type and host name of a LAN device.
#include "private_server_service/src/scan/device_identification.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/utf8.h"

namespace velmora::private_server {
namespace {

// Derives readable names for a LAN device from its MAC and IPv4 address. A MAC text is first
// brought to upper case with colons, then tried against the locally administered bit, the built-in
// prefixes and finally the web look-up. The vendor text that comes out is in turn the key for the
// device type. Host names take a separate path: a detached helper thread resolves them while the
// caller waits for a bounded time. Failures and unknown devices both come back as an absent value,
// so a caller cannot tell them apart.
struct VendorPrefix {
  std::string_view key;  // "HH:HH:HH"
  std::string_view vendor;
};

// These texts are compared as well as shown: device_type_of_vendor finds a row by the exact vendor
// text, so both tables have to share the constants.
constexpr std::string_view kApple = "Apple";
constexpr std::string_view kSamsung = "Samsung";
constexpr std::string_view kRouter = "Router / network device";
constexpr std::string_view kVmware = "VMware";
constexpr std::string_view kVirtualBox = "VirtualBox";
constexpr std::string_view kRaspberryPi = "Raspberry Pi";
constexpr std::string_view kEspressif = "Espressif / IoT";
constexpr std::string_view kPrivateAddress = "Private Wi-Fi address";

// The match is exact, so a key must have the form normalise_mac produces: upper case with colons.
// The size must change along with the rows, since a shorter list would be padded with empty rows
// and a longer one would not compile.
constexpr std::array<VendorPrefix, 74> kVendorPrefixes = {{
    {"00:1A:11", kApple}, {"00:1B:63", kApple}, {"00:1E:52", kApple}, {"00:1F:5B", kApple}, {"00:21:E9", kApple},
    {"00:23:12", kApple}, {"00:25:00", kApple}, {"00:26:08", kApple}, {"04:1E:64", kApple}, {"08:00:07", kApple},
    {"10:40:F3", kApple}, {"14:10:9F", kApple}, {"18:34:51", kApple}, {"28:CF:E9", kApple}, {"3C:07:54", kApple},
    {"40:A6:D9", kApple}, {"58:55:CA", kApple}, {"60:F8:1D", kApple}, {"70:56:81", kApple}, {"78:31:C1", kApple},
    {"80:E6:50", kApple}, {"88:66:5A", kApple}, {"8C:85:90", kApple}, {"90:72:40", kApple}, {"98:5A:EB", kApple},
    {"A4:B1:97", kApple}, {"B8:E8:56", kApple}, {"C8:2A:14", kApple}, {"D0:03:4B", kApple}, {"F0:18:98", kApple},
    {"00:1A:79", kSamsung}, {"00:24:90", kSamsung}, {"08:11:96", kSamsung}, {"14:7D:DA", kSamsung},
    {"24:4B:FE", kSamsung}, {"34:23:87", kSamsung}, {"48:5A:3F", kSamsung}, {"5C:0A:5B", kSamsung},
    {"70:2C:1F", kSamsung}, {"78:25:AD", kSamsung}, {"8C:DE:F9", kSamsung}, {"A0:CC:2B", kSamsung},
    {"B4:62:93", kSamsung}, {"C0:BD:D1", kSamsung}, {"D8:90:E8", kSamsung}, {"F0:25:B7", kSamsung},
    {"00:1E:10", kRouter}, {"00:21:5C", kRouter}, {"00:26:5A", kRouter}, {"18:B4:30", kRouter}, {"30:85:A9", kRouter},
    {"44:65:0D", kRouter}, {"70:3A:CB", kRouter}, {"84:38:35", kRouter}, {"A4:77:33", kRouter}, {"B0:2A:43", kRouter},
    {"D4:00:68", kRouter},
    {"00:0C:29", kVmware}, {"00:50:56", kVmware}, {"00:05:69", kVmware},
    {"08:00:27", kVirtualBox},
    {"DC:A6:32", kRaspberryPi}, {"B8:27:EB", kRaspberryPi}, {"E4:5F:01", kRaspberryPi},
    {"24:0A:C4", kEspressif}, {"30:AE:A4", kEspressif}, {"3C:61:05", kEspressif}, {"7C:DF:A1", kEspressif},
    {"84:F3:EB", kEspressif}, {"A4:CF:12", kEspressif}, {"BC:DD:C2", kEspressif}, {"C8:2E:18", kEspressif},
    {"D8:BF:C0", kEspressif}, {"E8:DB:84", kEspressif},
}};

// Only an exact vendor text finds its row. A web answer such as "Apple, Inc." matches none and is
// handled like an unknown vendor.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDeviceTypes = {{
    {kPrivateAddress, "Phone/tablet or private-address device"},
    {kApple, "Apple device"},
    {kVmware, "Virtual machine"},
    {kSamsung, "Samsung device"},
    {kVirtualBox, "Virtual machine"},
    {kRaspberryPi, "Single-board computer"},
    {kEspressif, "IoT device"},
    {kRouter, "Router / network device"},
}};

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// The result is a view into the argument, so it must be copied before the text behind it goes
// away.
std::string_view trim(std::string_view text) {
  size_t start = text.find_first_not_of(kWhitespace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kWhitespace) - start + 1);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One or more hexadecimal digits after an optional "+", at most 255.
std::optional<unsigned> read_hex_octet(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_hex(c)) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(hex_value(c));
    // Checking after each digit keeps the number small however long the text is: before the check
    // it is at most 255 * 16 + 15 = 4095, so it cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// Replaces character by character and keeps the length: "b8-27-eb-01-02-03" becomes
// "B8:27:EB:01:02:03". Other characters stay as they are, so the result is not yet proven to be a
// MAC address.
std::string normalise_mac(std::string_view mac) {
  std::string normalised(mac);
  for (char& c : normalised) {
    if (c == '-') c = ':';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return normalised;
}

}  // namespace

std::optional<std::string> vendor_for_mac(std::string_view mac, const DeviceIdentificationSettings& settings) {
  const std::string normalised = normalise_mac(mac);
  // Three octets with two separators take 8 characters; the prefix cut below relies on at least
  // that many.
  if (normalised.size() < 8) return std::nullopt;
  // Phones and tablets set the locally administered bit on their private Wi-Fi addresses.
  auto first_octet = read_hex_octet(std::string_view(normalised).substr(0, normalised.find(':')));
  // For example "DA" is 1101 1010 in binary, so the bit is set. This test comes before the
  // prefixes and the web look-up because such an address carries no maker's prefix to look up.
  if (first_octet && (*first_octet & 0x02) != 0) return std::string(kPrivateAddress);
  const std::string_view prefix = std::string_view(normalised).substr(0, 8);
  for (const auto& row : kVendorPrefixes) {
    if (row.key == prefix) return std::string(row.vendor);
  }
  return lookup_vendor_online(normalised, settings);
}

std::optional<std::string> lookup_vendor_online(std::string_view normalised_mac,
                                                const DeviceIdentificationSettings& settings) {
  if (settings.mac_vendor_lookup_base_url.empty() || normalised_mac.size() < 8) return std::nullopt;
  std::string prefix(normalised_mac.substr(0, 8));
  for (char& c : prefix) {
    if (c == ':') c = '-';
  }
  // Positions 2 and 5 must hold dashes and the other six hexadecimal digits, so the text added to
  // the URL cannot contain a slash, a query or an escape.
  for (size_t i = 0; i < 8; ++i) {
    bool separator = i == 2 || i == 5;
    if (separator ? prefix[i] != '-' : !is_hex(prefix[i])) return std::nullopt;
  }
  // Created on the first look-up that gets this far and shared by later ones. A failed creation is
  // kept as well, so look-ups then give nothing for the rest of the process.
  static const auto client = HttpClient::create();
  if (!client.ok()) return std::nullopt;
  HttpRequest request;
  request.url = settings.mac_vendor_lookup_base_url + "/" + prefix;
  request.timeout = settings.vendor_lookup_timeout;
  std::string body;
  constexpr uint64_t kMaxAnswer = 64 * 1024;
  HttpBodySink sink;
  // The body arrives in pieces and is collected by reference, so `body` has to outlive the stream
  // call.
  sink.on_data = [&body](std::string_view data) -> Status {
    body.append(data);
    return ok_status();
  };
  HttpStreamLimits limits;
  limits.max_body_bytes = kMaxAnswer;
  auto reply = client->stream(request, sink, limits);
  if (!reply.ok()) return std::nullopt;
  return vendor_from_lookup_answer(reply->head.status, body);
}

std::optional<std::string> vendor_from_lookup_answer(int status, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  std::string text(trim(to_lossy_utf8(body)));
  // A service may say "Not Found" in the text of a successful answer, so the status alone does not
  // settle it.
  if (text.empty() || text.find("Not Found") != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::string> host_name_from_lookup(std::string_view name) {
  std::string text(trim(to_lossy_utf8(name)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> device_type_for_vendor(std::string_view mac, const std::optional<std::string>& state,
                                                  const DeviceIdentificationSettings& settings) {
  return device_type_of_vendor(vendor_for_mac(mac, settings), state);
}

std::optional<std::string> device_type_of_vendor(const std::optional<std::string>& vendor,
                                                 const std::optional<std::string>& state) {
  if (vendor) {
    for (const auto& [row_vendor, type] : kDeviceTypes) {
      if (*vendor == row_vendor) return std::string(type);
    }
  }
  // Reached without a vendor and also with a vendor that has no row. Only the presence of the
  // state counts here, not its text.
  if (state) return std::string("LAN device");
  return std::nullopt;
}

std::optional<std::string> lookup_device_hostname(const std::string& ip, const DeviceIdentificationSettings& settings) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // inet_pton gives 1 only for a well-formed address, so other texts end here before a thread is
  // started.
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;

  // getnameinfo has no time-out of its own: it runs on a helper thread that is left to finish
  // on its own when the answer takes too long.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<std::string> name;
  };
  // Shared ownership lets the helper thread outlive this call: after a time-out it still writes
  // its late answer into valid memory, and the last owner frees it. The address is captured by
  // value for the same reason.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, address] {
      char host[NI_MAXHOST] = {};
      std::optional<std::string> name;
      // NI_NAMEREQD makes the call fail when there is no name; without it the numeric address
      // would come back as if it were a host name.
      if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                        NI_NAMEREQD) == 0)
        name = host_name_from_lookup(host);
      // The lock is taken only after the slow call. Holding it during the resolution would keep
      // the waiting caller from returning at its time-out.
      std::lock_guard lock(lookup->mutex);
      lookup->name = std::move(name);
      lookup->done = true;
      lookup->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate covers an answer stored before the wait begins as well as spurious wake-ups.
  if (!lookup->done_signal.wait_for(lock, settings.hostname_lookup_timeout, [&] { return lookup->done; })) {
    return std::nullopt;
  }
  return lookup->name;
}

// The equal length is checked first, so the loop can index both texts and a longer name that
// merely begins the same way does not match.
bool is_home_tunnel_adapter(std::string_view alias) {
  constexpr std::string_view kHomeTunnel = "velmorahome";
  if (alias.size() != kHomeTunnel.size()) return false;
  for (size_t i = 0; i < alias.size(); ++i) {
    char c = alias[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHomeTunnel[i]) return false;
  }
  return true;
}

}  // namespace velmora::private_server
