// The LAN address from the routing table: the default route's source address, else the first global
// address of its interface. Both come from `ip`, run through the process runner.
#include "platform/lan_address.h"

#include <chrono>
#include <sstream>
#include <vector>

#include "base/process_runner.h"

namespace velmora::platform {

namespace {

constexpr std::chrono::milliseconds kIpTimeout{10'000};

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A dotted IPv4 address that is not loopback; anything else in the tool's output is ignored.
bool usable_ipv4(std::string_view text) {
  if (text.starts_with("127.")) return false;
  int parts = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

std::optional<std::string> run_ip(std::vector<std::string> args) {
  ProcessRequest request;
  request.program = "ip";
  request.args = std::move(args);
  request.timeout = kIpTimeout;
  auto output = process_runner().run(request);
  if (!output.ok() || !output->success()) return std::nullopt;
  return output->stdout_bytes;
}

}  // namespace

std::optional<DefaultRoute> parse_default_route(std::string_view output) {
  for (std::string_view line : lines_of(output)) {
    auto words = words_of(line);
    if (words.empty() || words[0] != "default") continue;
    DefaultRoute route;
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "src" && usable_ipv4(words[i + 1])) route.source = words[i + 1];
      if (words[i] == "dev" && !route.device) route.device = words[i + 1];
    }
    if (route.source || route.device) return route;
  }
  return std::nullopt;
}

std::optional<std::string> parse_interface_address(std::string_view output) {
  for (std::string_view line : lines_of(output)) {
    auto words = words_of(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "inet") continue;
      std::string address = words[i + 1].substr(0, words[i + 1].find('/'));
      if (usable_ipv4(address)) return address;
    }
  }
  return std::nullopt;
}

std::optional<std::string> lan_ipv4_address() {
  auto routes = run_ip({"-4", "-o", "route", "show", "default"});
  if (!routes) return std::nullopt;
  auto route = parse_default_route(*routes);
  if (!route) return std::nullopt;
  if (route->source) return route->source;
  // An interface name from the tool goes back to it as one argument, after "dev".
  if (!route->device || route->device->starts_with("-")) return std::nullopt;
  auto addresses = run_ip({"-4", "-o", "addr", "show", "dev", *route->device, "scope", "global"});
  if (!addresses) return std::nullopt;
  return parse_interface_address(*addresses);
}

}  // namespace velmora::platform
