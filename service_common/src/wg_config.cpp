// WireGuard configuration text: sections, "Key = Value" lines and "#" comments.
#include "service_common/src/wg_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "service_common/src/service_text.h"

namespace velmora::service {
namespace {

// Reads WireGuard configuration text line by line and divides it in two: the section headers and
// the keys WireGuard itself takes are gathered as text, while addresses, MTU, DNS and table are
// checked and become fields. Allowed IPs go both ways. An unknown key or a script key refuses the
// whole configuration. Keys are lowered before they are looked up, so the names in these lists
// must be lower case. Apart from that, the interface name and the state folder are derived from
// the configuration file's path.
constexpr std::string_view kScriptKeys[] = {"preup", "postup", "predown", "postdown"};
constexpr std::string_view kSetconfInterfaceKeys[] = {"privatekey", "listenport", "fwmark"};
constexpr std::string_view kPeerKeys[] = {"publickey", "presharedkey", "allowedips", "endpoint", "persistentkeepalive"};
// wg-quick keys this library has no use for.
constexpr std::string_view kIgnoredInterfaceKeys[] = {"saveconfig"};

template <size_t N>
bool one_of(std::string_view key, const std::string_view (&list)[N]) {
  for (std::string_view item : list)
    if (key == item) return true;
  return false;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view item = trim_white_space(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

bool is_ip_prefix(std::string_view text) {
  std::string_view address = text;
  size_t slash = text.find('/');
  bool v6 = text.find(':') != std::string_view::npos;
  if (slash != std::string_view::npos) {
    address = text.substr(0, slash);
    std::string_view prefix = text.substr(slash + 1);
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    // Comparing `end` with the end of the text refuses trailing characters, as in "24x".
    if (prefix.empty() || ec != std::errc() || end != prefix.data() + prefix.size() || bits > (v6 ? 128u : 32u))
      return false;
  }
  std::string copy(address);
  unsigned char buffer[16];
  return inet_pton(v6 ? AF_INET6 : AF_INET, copy.c_str(), buffer) == 1;
}

// One closing dot is allowed and not counted in the 253 characters. A single label is enough;
// "a..b" fails on its empty label.
bool is_domain_name(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  while (start <= text.size()) {
    // For the last label npos becomes the text's size, so it is checked like the others; `start`
    // then passes the size and ends the loop.
    size_t dot = std::min(text.find('.', start), text.size());
    std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    start = dot + 1;
  }
  return true;
}

// Stops at the first fault, so a caller gets either a complete configuration or an error.
// Addresses, DNS entries and allowed IPs add up over repeated keys and sections; for MTU and table
// the last one wins.
Result<WgTunnelConfig> parse_wg_config(std::string_view text) {
  WgTunnelConfig config;
  enum class Section { none, interface, peer } section = Section::none;
  size_t line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++line_number;
    // The comment is cut before any check, so a '#' also ends a value. The line was counted
    // already, which keeps numbers in errors right across blank and comment lines.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_white_space(line);
    if (line.empty()) continue;
    std::string where = "line " + std::to_string(line_number);
    if (line.front() == '[') {
      std::string name = ascii_lower(line);
      if (name == "[interface]") section = Section::interface;
      else if (name == "[peer]") section = Section::peer;
      else return Error("unknown section at " + where);
      // Headers are copied in order with the keys, so each key in the text stays under its own
      // section.
      config.setconf_text += std::string(line) + "\n";
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Error("line without a key at " + where);
    std::string key = ascii_lower(trim_white_space(line.substr(0, equals)));
    std::string_view value = trim_white_space(line.substr(equals + 1));
    // Comes before the section checks, so a script key is refused by name wherever it stands, even
    // in a peer or ahead of any section.
    if (one_of(key, kScriptKeys)) return Error("configuration holds script key " + std::string(trim_white_space(line.substr(0, equals))));
    if (section == Section::none) return Error("key outside a section at " + where);
    // Lines are split at '\n' alone, so a '\r' within the value would otherwise be copied along
    // with the line.
    if (value.find('\r') != std::string_view::npos) return Error("bad value at " + where);
    if (section == Section::interface) {
      if (key == "address") {
        for (std::string& address : split_list(value)) {
          if (!is_ip_prefix(address)) return Error("bad address at " + where);
          config.addresses.push_back(std::move(address));
        }
      } else if (key == "mtu") {
        uint32_t mtu = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), mtu);
        // The pointer check refuses text after the number, and an empty value fails in `ec`.
        if (ec != std::errc() || ptr != value.data() + value.size() || mtu < 576 || mtu > 65535)
          return Error("bad MTU at " + where);
        config.mtu = mtu;
      } else if (key == "dns") {
        for (std::string& entry : split_list(value)) {
          // Only a plain address is a server; a name goes to the resolver as a search domain.
          if (entry.find('/') == std::string::npos && is_ip_prefix(entry)) config.dns_servers.push_back(std::move(entry));
          else if (is_domain_name(entry)) config.dns_domains.push_back(std::move(entry));
          else return Error("bad DNS entry at " + where);
        }
      } else if (key == "table") {
        std::string table = ascii_lower(value);
        uint32_t number = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (table == "auto") {
          config.route_table = WgTunnelConfig::RouteTable::automatic;
        } else if (table == "off") {
          // Zero, text after the digits and numbers beyond 32 bits are all refused by this test.
          config.route_table = WgTunnelConfig::RouteTable::off;
        } else if (ec == std::errc() && ptr == value.data() + value.size() && number > 0) {
          config.route_table = WgTunnelConfig::RouteTable::numbered;
          config.route_table_number = number;
        } else {
          return Error("bad table at " + where);
        }
      } else if (one_of(key, kSetconfInterfaceKeys)) {
        // The line is passed on trimmed and without its comment; its value is not checked here.
        config.setconf_text += std::string(line) + "\n";
      } else if (!one_of(key, kIgnoredInterfaceKeys)) {
        return Error("unknown key at " + where);
      }
    } else {
      if (!one_of(key, kPeerKeys)) return Error("unknown key at " + where);
      // The prefixes are kept as a list as well, and the line still goes into the text below.
      if (key == "allowedips") {
        for (std::string& prefix : split_list(value)) {
          if (!is_ip_prefix(prefix)) return Error("bad allowed IP at " + where);
          config.allowed_ips.push_back(std::move(prefix));
        }
      }
      config.setconf_text += std::string(line) + "\n";
    }
  }
  return config;
}

// Only the last path component counts: "tunnels/office.conf.dpapi" gives "office". The cuts of 11
// and 5 are the lengths of the two endings and must change with them.
Result<std::string> interface_name_for(std::string_view config_path) {
  std::string file = std::filesystem::path(config_path).filename().string();
  std::string name;
  if (file.ends_with(".conf.dpapi")) name = file.substr(0, file.size() - 11);
  else if (file.ends_with(".conf")) name = file.substr(0, file.size() - 5);
  else return Error("configuration file name must end in .conf.dpapi");
  // Linux holds an interface name in 16 bytes including the closing NUL, hence 15.
  if (name.empty() || name.size() > 15) return Error("interface name must be 1 to 15 characters");
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '=' || c == '+' || c == '.' || c == '-';
    if (!allowed) return Error("interface name holds a character Linux does not allow");
  }
  return name;
}

// "tunnels/office.conf.dpapi" gives "tunnels/office.state", beside the configuration. Only the
// path is built, nothing is created, and a file name that makes no valid interface name fails here
// too.
Result<std::filesystem::path> tunnel_state_folder(std::string_view config_path) {
  std::string name = VEL_TRY(interface_name_for(config_path));
  return std::filesystem::path(config_path).parent_path() / (name + ".state");
}

}  // namespace velmora::service
