// `ip -j` listings through the strict record reader, and the decisions made on them.
#include "service_common/src/tunnel_routing.h"

#include <arpa/inet.h>

#include <set>

#include "base/json_record.h"

namespace velmora::service {
namespace {

// Turns the JSON listings of `ip` into plain rule, route and link records, and works out from them
// which table is free and which `ip` calls remove a tunnel's leftovers. Text goes through one
// shared reader into private entry structs, whose optional fields mark keys that were not listed,
// and from there into the public structs with defaults filled in. The decision functions work on
// those records alone: they run no command and keep nothing between calls, so their answer is as
// fresh as the listing the caller passes in. Tables and marks stay text and are read as numbers
// only where a decision needs it.
struct RuleEntry {
  std::optional<uint32_t> priority;
  std::optional<std::string> table;
  std::optional<std::string> protocol;
  std::optional<std::string> fwmark;
  bool negated = false;
  std::optional<uint32_t> suppress_prefixlen;
};

// `ip` lists "not" as a key with a null value.
Status read_present(const nlohmann::json&, bool& member) {
  member = true;
  return {};
}

// The unnamed pointer only selects the overload for this record type. The last field is accepted
// under both spellings, while `rule_removal` writes the longer one.
JsonRecordSchema describe_json(const RuleEntry*) {
  return json_record<RuleEntry>(
      "IpRule", json_field("priority", &RuleEntry::priority), json_field("table", &RuleEntry::table),
      json_field("protocol", &RuleEntry::protocol), json_field("fwmark", &RuleEntry::fwmark),
      json_custom_field("not", &RuleEntry::negated, read_present).or_default(false),
      json_field("suppress_prefixlen", &RuleEntry::suppress_prefixlen).alias("suppress_prefixlength"));
}

// `dst` is the one plain field here; the others are optional so that `parse_ip_routes` can tell an
// absent key and put a default in its place.
struct RouteEntry {
  std::string dst;
  std::optional<std::string> dev;
  std::optional<std::string> table;
  std::optional<std::string> protocol;
};

JsonRecordSchema describe_json(const RouteEntry*) {
  return json_record<RouteEntry>("IpRoute", json_field("dst", &RouteEntry::dst), json_field("dev", &RouteEntry::dev),
                                 json_field("table", &RouteEntry::table),
                                 json_field("protocol", &RouteEntry::protocol));
}

struct LinkEntry {
  std::string ifname;
};

JsonRecordSchema describe_json(const LinkEntry*) {
  return json_record<LinkEntry>("IpLink", json_field("ifname", &LinkEntry::ifname));
}

// One bad entry fails the whole listing, so no decision is made on part of it. The failure says
// where it was found, counting from 0: the third bad rule reads "entry 2" under "rule listing". An
// empty array is a valid listing with no entries.
template <class Entry>
Result<std::vector<Entry>> parse_listing(std::string_view json, std::string_view what) {
  auto fail = [&](Error error) { return std::move(error).context(std::string(what) + " listing"); };
  // The size is checked before parsing, so a text past the cap costs no parse at all.
  if (json.size() > kMaxIpListingBytes)
    return fail(Error("larger than " + std::to_string(kMaxIpListingBytes) + " bytes"));
  Result<nlohmann::json> parsed = parse_json_text(json);
  if (!parsed.ok()) return fail(std::move(parsed).error());
  if (!parsed->is_array()) return fail(json_invalid_type(*parsed, "an array"));
  // This has to come before the reserve below, which takes its size from the listing.
  if (parsed->size() > kMaxIpListingEntries)
    return fail(Error("more than " + std::to_string(kMaxIpListingEntries) + " entries"));
  std::vector<Entry> entries;
  entries.reserve(parsed->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    const nlohmann::json& element = (*parsed)[i];
    // The array form of a record is a listing of another shape, not an entry.
    if (!element.is_object())
      return fail(json_invalid_type(element, "an object").context("entry " + std::to_string(i)));
    Result<Entry> entry = from_json_value<Entry>(element);
    if (!entry.ok()) return fail(std::move(entry).error().context("entry " + std::to_string(i)));
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

// A table or fwmark number as listed: decimal, or hexadecimal after "0x"; a mask after '/' is
// not part of it.
std::optional<uint64_t> listed_number(std::string_view text) {
  // Without a '/' the search gives npos and the whole text stays; "0xca6c/0xffff" becomes
  // "0xca6c".
  text = text.substr(0, text.find('/'));
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten digits are at most 40 bits even in hexadecimal, so the sum below cannot overflow. A bare
  // "0x" ends up empty and is no number.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    // 99 stands for "not a digit" and fails the base check below, as does 'a' (10) in a decimal
    // text. "0xca6c" comes out as 51820.
    int digit = 99;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// A table given by name, or none at all, is not numbered, nor is 0; "51820" is.
bool is_numbered_table(const std::string& table) {
  // 253 to 255 are the kernel's default, main and local tables.
  std::optional<uint64_t> number = listed_number(table);
  return number && *number != 0 && (*number < 253 || *number > 255);
}

// Names every selector the rule was listed with, so that `ip` deletes this rule and not a similar
// one; absent ones are left out. The protocol always closes the list and keeps other programs'
// rules from matching. A rule might give: -4 rule del priority 32765 not fwmark 0xca6c table 51820
// protocol 171.
std::vector<std::string> rule_removal(const std::string& family, const IpRule& rule) {
  std::vector<std::string> args = {family, "rule", "del"};
  if (rule.priority) args.insert(args.end(), {"priority", std::to_string(*rule.priority)});
  if (rule.negated) args.push_back("not");
  if (!rule.fwmark.empty()) args.insert(args.end(), {"fwmark", rule.fwmark});
  if (!rule.table.empty()) args.insert(args.end(), {"table", rule.table});
  if (rule.suppress_prefixlength)
    args.insert(args.end(), {"suppress_prefixlength", std::to_string(*rule.suppress_prefixlength)});
  args.insert(args.end(), {"protocol", kTunnelRouteProtocol});
  return args;
}

}  // namespace

Result<RoutePrefix> parse_route_prefix(std::string_view entry) {
  size_t slash = entry.find('/');
  std::string address(entry.substr(0, slash));
  bool v6 = address.find(':') != std::string::npos;
  unsigned char bytes[16];
  // `inet_pton` reads only up to a NUL, so an embedded one would let the text after it pass
  // unchecked.
  if (address.size() >= INET6_ADDRSTRLEN || address.find('\0') != std::string::npos ||
      ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1)
    return Error("allowed IP is not an address");
  int max_length = v6 ? 128 : 32;
  int length = max_length;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    // Three digits keep the value at 999 or less, so the sum cannot overflow before the range
    // check; leading zeros pass.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return Error("allowed IP has a bad prefix length");
    length = 0;
    for (char c : digits) length = length * 10 + (c - '0');
    if (length > max_length) return Error("allowed IP has a bad prefix length");
  }
  char canonical[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, canonical, sizeof canonical);
  return RoutePrefix{v6 ? "-6" : "-4", std::string(canonical) + "/" + std::to_string(length), length == 0};
}

// Absent texts become empty, but the priority and the suppressed length stay optional, because 0
// is a real value for both.
Result<std::vector<IpRule>> parse_ip_rules(std::string_view json) {
  std::vector<RuleEntry> entries = VEL_TRY(parse_listing<RuleEntry>(json, "rule"));
  std::vector<IpRule> rules;
  rules.reserve(entries.size());
  for (RuleEntry& e : entries)
    rules.push_back({e.priority, e.table.value_or(""), e.protocol.value_or(""), e.fwmark.value_or(""), e.negated,
                     e.suppress_prefixlen});
  return rules;
}

// A route listed without a table belongs to main. Filling in "254" lets `pick_tunnel_table` count
// it and lets a removal name its table.
Result<std::vector<IpRoute>> parse_ip_routes(std::string_view json) {
  std::vector<RouteEntry> entries = VEL_TRY(parse_listing<RouteEntry>(json, "route"));
  std::vector<IpRoute> routes;
  routes.reserve(entries.size());
  for (RouteEntry& e : entries)
    routes.push_back({std::move(e.dst), e.dev.value_or(""), e.table.value_or("254"), e.protocol.value_or("")});
  return routes;
}

Result<std::vector<std::string>> parse_ip_link_names(std::string_view json) {
  std::vector<LinkEntry> entries = VEL_TRY(parse_listing<LinkEntry>(json, "link"));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (LinkEntry& e : entries) names.push_back(std::move(e.ifname));
  return names;
}

// Tables and marks go into one set because the value picked serves as both. If an IPv6 rule
// carries mark 0xca6c, 51820 is taken for IPv4 too and the answer is 51821. Texts that are not
// numbers are passed over.
Result<uint32_t> pick_tunnel_table(const std::vector<FamilyRouting>& families) {
  std::set<uint64_t> used;
  for (const FamilyRouting& routing : families) {
    for (const IpRule& rule : routing.rules) {
      if (std::optional<uint64_t> table = listed_number(rule.table)) used.insert(*table);
      if (std::optional<uint64_t> mark = listed_number(rule.fwmark)) used.insert(*mark);
    }
    for (const IpRoute& route : routing.routes)
      if (std::optional<uint64_t> table = listed_number(route.table)) used.insert(*table);
  }
  // The upper bound is exclusive: 52843 is the last value tried.
  for (uint32_t value = kFirstTunnelTable; value < kFirstTunnelTable + kTunnelTableSearch; ++value)
    if (!used.contains(value)) return value;
  return Error("no free routing table from " + std::to_string(kFirstTunnelTable) + " to " +
               std::to_string(kFirstTunnelTable + kTunnelTableSearch - 1));
}

std::vector<std::vector<std::string>> interface_route_removals(const FamilyRouting& routing,
                                                               const std::string& interface_name) {
  std::vector<std::vector<std::string>> removals;
  for (const IpRoute& route : routing.routes) {
    // Both the protocol and the device must match, so another tunnel's routes stay. The protocol
    // is compared as text, which needs a listing that shows it as a number.
    if (route.protocol != kTunnelRouteProtocol || route.dev != interface_name || route.dst.empty()) continue;
    removals.push_back({routing.family, "route", "del", route.dst, "dev", route.dev, "table", route.table, "proto",
                        kTunnelRouteProtocol});
  }
  return removals;
}

// Works in two passes over one snapshot. With rules for tables 51820 (has routes) and 51821 (has
// none), the second is removed and the first keeps the main-table rules; with 51821 alone, those
// go too. Routes deleted after the listing was taken still count as present here.
std::vector<std::vector<std::string>> orphan_rule_removals(const FamilyRouting& routing) {
  std::set<std::string> tables_with_routes;
  // Routes of any protocol and device count, so a table that someone else fills also keeps its
  // rule.
  for (const IpRoute& route : routing.routes) tables_with_routes.insert(route.table);
  std::vector<std::vector<std::string>> removals;
  bool numbered_rule_kept = false;
  for (const IpRule& rule : routing.rules) {
    if (rule.protocol != kTunnelRouteProtocol || !is_numbered_table(rule.table)) continue;
    if (tables_with_routes.contains(rule.table))
      numbered_rule_kept = true;
    else
      removals.push_back(rule_removal(routing.family, rule));
  }
  // The main-table rules only make sense beside a rule that sends the rest to a tunnel's table.
  if (!numbered_rule_kept)
    for (const IpRule& rule : routing.rules)
      if (rule.protocol == kTunnelRouteProtocol && !is_numbered_table(rule.table))
        removals.push_back(rule_removal(routing.family, rule));
  return removals;
}

}  // namespace velmora::service
