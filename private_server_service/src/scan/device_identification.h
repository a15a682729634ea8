// Turning what the LAN scan finds into something a user recognises: the vendor of a MAC address
// (built-in prefixes, the locally administered bit, else an optional web look-up of the first three
// octets), a device type from that vendor, and a host name by reverse look-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::private_server {

struct DeviceIdentificationSettings {
  // Base address of the MAC-vendor look-up service; empty means no look-up is ever made.
  std::string mac_vendor_lookup_base_url;
  std::chrono::milliseconds vendor_lookup_timeout{2'000};
  std::chrono::milliseconds hostname_lookup_timeout{2'000};
};

// The vendor of a MAC address text as the system printed it ("aa-bb-…" or "AA:BB:…").
std::optional<std::string> vendor_for_mac(std::string_view mac, const DeviceIdentificationSettings& settings);

// Asks the look-up service about the first three octets of an already normalised MAC text; only
// "HH-HH-HH" ever leaves the machine. The answer is passed on as plain text.
std::optional<std::string> lookup_vendor_online(std::string_view normalised_mac,
                                                const DeviceIdentificationSettings& settings);

// The vendor a look-up service's answer names: its text trimmed, as UTF-8; none for a status outside
// 2xx, an empty answer and one that says "Not Found".
std::optional<std::string> vendor_from_lookup_answer(int status, std::string_view body);

// The host name a reverse look-up gave: trimmed, as UTF-8; none when nothing is left.
std::optional<std::string> host_name_from_lookup(std::string_view name);

// The device type of the vendor that `vendor_for_mac` gives for `mac`; "LAN device" when there is
// none but a neighbour state was passed.
std::optional<std::string> device_type_for_vendor(std::string_view mac, const std::optional<std::string>& state,
                                                  const DeviceIdentificationSettings& settings);

// The same from a vendor already found, so a device costs one look-up.
std::optional<std::string> device_type_of_vendor(const std::optional<std::string>& vendor,
                                                 const std::optional<std::string>& state);

// The host name of an IPv4 address by reverse look-up (getnameinfo), bounded by the settings'
// time-out; absent for anything that is not a dotted-decimal IPv4 address.
std::optional<std::string> lookup_device_hostname(const std::string& ip, const DeviceIdentificationSettings& settings);

// True for the home tunnel's own interface name, in any ASCII letter case.
bool is_home_tunnel_adapter(std::string_view alias);

}  // namespace velmora::private_server
