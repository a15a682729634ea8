// Reading `ip -j` listings as iproute2 prints them, refusing what no `ip` would print, and the
// decisions taken on them: which table a tunnel takes and which rules and routes it removes.
#include "service_common/src/tunnel_routing.h"

#include <gtest/gtest.h>

namespace velmora::service {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// As `ip -N -j -4 rule show` printed them here after a killed tunnel, beside a foreign rule.
constexpr const char* kLeftRules =
    R"([{"priority":0,"src":"all","table":"255"},)"
    R"({"priority":32763,"not":null,"src":"all","fwmark":"0xca6c","table":"51820"},)"
    R"({"priority":32764,"src":"all","table":"254","suppress_prefixlen":0,"protocol":"171"},)"
    R"({"priority":32765,"not":null,"src":"all","fwmark":"0xca6d","table":"51821","protocol":"171"},)"
    R"({"priority":32766,"src":"all","table":"254"},{"priority":32767,"src":"all","table":"253"}])";

// Feeds each of the three parsers a listing in the form `ip` prints, including entries that lack
// keys, because a missing key has to become an empty value or a default rather than an error.
TEST(TunnelRouting, ListingsAreReadAsIpPrintsThem) {
  Result<std::vector<IpRule>> rules = parse_ip_rules(kLeftRules);
  ASSERT_TRUE(rules.ok()) << rules.error().full();
  ASSERT_EQ(rules->size(), 6u);
  // Entry 1 has the same shape as a tunnel's own mark rule but carries no protocol, which is read
  // as an empty string. That empty value is what later separates foreign rules from those tagged
  // 171.
  const IpRule& foreign = (*rules)[1];
  EXPECT_EQ(foreign.priority, 32763u);
  EXPECT_TRUE(foreign.negated);
  EXPECT_EQ(foreign.fwmark, "0xca6c");
  EXPECT_EQ(foreign.protocol, "");
  const IpRule& suppress = (*rules)[2];
  EXPECT_FALSE(suppress.negated);
  EXPECT_EQ(suppress.suppress_prefixlength, 0u);
  EXPECT_EQ(suppress.protocol, "171");
  EXPECT_EQ(suppress.table, "254");

  // The second route has no table and the third no device: the first gap is filled with 254, the
  // second is left empty.
  Result<std::vector<IpRoute>> routes = parse_ip_routes(
      R"([{"dst":"default","dev":"vt1","table":"51821","protocol":"171","scope":"253","flags":[]},)"
      R"({"dst":"10.1.0.0/16","dev":"vt1","protocol":"171","scope":"253","flags":[]},)"
      R"({"type":"1","dst":"unreachable","table":"254"}])");
  ASSERT_TRUE(routes.ok()) << routes.error().full();
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0].table, "51821");
  EXPECT_EQ((*routes)[1].table, "254") << "a route listed without a table is in main";
  EXPECT_EQ((*routes)[2].dev, "");

  // The second link carries both `link` and `ifname`. Only `ifname` may end up in the result, so
  // "va" is expected and "vb" is not.
  Result<std::vector<std::string>> links = parse_ip_link_names(
      R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"],"mtu":65536},{"ifindex":3,"link":"vb","ifname":"va"}])");
  ASSERT_TRUE(links.ok()) << links.error().full();
  EXPECT_EQ(*links, (std::vector<std::string>{"lo", "va"}));
  // An empty array is a valid listing with no entries, unlike empty text, which the next test
  // expects to be refused.
  EXPECT_TRUE(parse_ip_rules("[]").ok());
}

TEST(TunnelRouting, HostileListingsAreRefusedWithAReason) {
  struct Case {
    std::string text;
    std::string says;
  };
  // Each text breaks one rule, and the message must name the listing and, for a bad element, its
  // index. The nested case opens 601 arrays against a limit of 512. The last case is well-formed
  // JSON padded with spaces, so only its size can be the reason for refusal.
  const Case cases[] = {
      {"", "rule listing: "},
      {"Error: ipv4: FIB table does not exist.", "rule listing: "},
      {R"({"priority":0})", "rule listing: invalid type: map, expected an array"},
      {"[1]", "rule listing: entry 0: invalid type: integer `1`, expected an object"},
      {R"([{"priority":0},[0,"254"]])", "rule listing: entry 1: invalid type"},
      {R"([{"table":254}])", "rule listing: entry 0: invalid type: integer `254`, expected a string"},
      {R"([{"priority":-1}])", "rule listing: entry 0: invalid "},
      {"[" + std::string(600, '[') + std::string(600, ']') + "]", "nesting deeper than 512 levels"},
      {"[{\"priority\":1}" + std::string(kMaxIpListingBytes, ' ') + "]", "rule listing: larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::vector<IpRule>> rules = parse_ip_rules(c.text);
    ASSERT_FALSE(rules.ok()) << c.text.substr(0, 80);
    EXPECT_NE(rules.error().full().find(c.says), std::string::npos) << rules.error().full();
  }
  std::string many = "[";
  // The `<=` makes one entry more than the limit, 100001 in all, the smallest count that must be
  // refused.
  for (size_t i = 0; i <= kMaxIpListingEntries; ++i) many += i ? ",{}" : "{}";
  many += "]";
  Result<std::vector<std::string>> links = parse_ip_link_names(many);
  ASSERT_FALSE(links.ok());
  EXPECT_EQ(links.error().full(), "link listing: more than 100000 entries");
  // A route without `dst` is an error, whereas one without `table` falls back to main.
  Result<std::vector<IpRoute>> routes = parse_ip_routes(R"([{"dev":"vt1"}])");
  ASSERT_FALSE(routes.ok());
  EXPECT_NE(routes.error().full().find("route listing: entry 0: missing field `dst`"), std::string::npos)
      << routes.error().full();
}

// The chosen number must be free both as a table and as a firewall mark, in all the address
// families passed in.
TEST(TunnelRouting, TheTableIsTheFirstFromTheDefaultThatNothingUses) {
  auto rule = [](std::string table, std::string fwmark = {}) { return IpRule{1, table, "", fwmark, false, {}}; };
  auto route = [](std::string table) { return IpRoute{"default", "eth0", table, ""}; };
  struct Case {
    const char* name;
    std::vector<FamilyRouting> listed;
    uint32_t table;
  };
  // Marks are listed in hex: 0xca6c is 51820, so a rule with that mark blocks the number even
  // though its table is 254, and a mask after the mark changes nothing. In the last case IPv4
  // takes 51820 and IPv6 takes 51821 and 51822, which leaves 51823.
  const Case cases[] = {
      {"nothing", {{"-4", {rule("255"), rule("254"), rule("253")}, {route("254")}}}, 51820},
      {"a rule's table", {{"-4", {rule("51820")}, {}}}, 51821},
      {"a rule's mark", {{"-4", {rule("254", "0xca6c")}, {}}}, 51821},
      {"a mark with a mask", {{"-4", {rule("254", "0xca6c/0xffff")}, {}}}, 51821},
      {"a route's table in the other family",
       {{"-4", {rule("51820")}, {}}, {"-6", {}, {route("51821"), route("51822")}}},
       51823},
  };
  for (const Case& c : cases) {
    Result<uint32_t> picked = pick_tunnel_table(c.listed);
    ASSERT_TRUE(picked.ok()) << c.name;
    EXPECT_EQ(*picked, c.table) << c.name;
  }
  // Occupies the whole search range, 51820 to 52843 or 1024 tables, in one family only. That is
  // enough to make the pick fail instead of going past the range.
  FamilyRouting full{"-4", {}, {}};
  for (uint32_t t = kFirstTunnelTable; t < kFirstTunnelTable + kTunnelTableSearch; ++t)
    full.routes.push_back(route(std::to_string(t)));
  Result<uint32_t> none = pick_tunnel_table({full});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full(), "no free routing table from 51820 to 52843");
}

TEST(TunnelRouting, OnlyOurRulesThatNoTunnelNeedsAreRemoved) {
  std::vector<IpRule> left = *parse_ip_rules(kLeftRules);
  // The expected deletion repeats the listed priority, `not`, mark, table and protocol, so that it
  // matches this rule and not the similar foreign one at 32763.
  const std::vector<std::string> fwmark_rule = {"-4",    "rule",  "del",   "priority", "32765", "not",     "fwmark",
                                                "0xca6d", "table", "51821", "protocol", "171"};
  // A prefix length of 0 must still be written out, while the mark rule above, which has none,
  // gets no such argument. The listing's key is `suppress_prefixlen`, but the command spells it
  // `suppress_prefixlength`.
  const std::vector<std::string> suppress_rule = {"-4",    "rule", "del", "priority", "32764",   "table",
                                                  "254", "suppress_prefixlength", "0", "protocol", "171"};
  struct Case {
    const char* name;
    std::vector<IpRoute> routes;
    Commands removed;
  };
  // What decides is whether the table of our mark rule, 51821, still holds a route. A route in
  // 51820 doesn't count, since that rule is foreign. When vt2 still routes through 51821, the
  // suppress rule stays too, although its own table is 254.
  const Case cases[] = {
      {"the killed tunnel's table is empty", {{"default", "eth0", "254", "4"}}, {fwmark_rule, suppress_rule}},
      {"a foreign route fills the foreign rule's table", {{"default", "eth0", "51820", ""}}, {fwmark_rule, suppress_rule}},
      {"another tunnel still routes through its table", {{"default", "vt2", "51821", "171"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(orphan_rule_removals({"-4", left, c.routes}), c.removed) << c.name;
  // Without any of our rules nothing is touched, whatever the foreign ones look like.
  std::vector<IpRule> foreign = {left[0], left[1], left[4], left[5]};
  EXPECT_EQ(orphan_rule_removals({"-4", foreign, {}}), Commands{});
}

// A route is removed only if it has both protocol 171 and the given device. The fd01 and fe80
// routes fail on protocol and the vt2 route on device; the two that remain keep their listed
// order.
TEST(TunnelRouting, OnlyOurRoutesThroughTheInterfaceAreRemoved) {
  FamilyRouting routing{"-6",
                        {},
                        {{"default", "vt1", "51820", "171"},
                         {"fd00::/64", "vt1", "254", "171"},
                         {"fd01::/64", "vt1", "254", "4"},
                         {"default", "vt2", "51821", "171"},
                         {"fe80::/64", "vt1", "254", "2"}}};
  // Routes in main are deleted with their table spelled out as well, and the keyword here is
  // `proto`, where rule commands use `protocol`.
  EXPECT_EQ(interface_route_removals(routing, "vt1"),
            (Commands{{"-6", "route", "del", "default", "dev", "vt1", "table", "51820", "proto", "171"},
                      {"-6", "route", "del", "fd00::/64", "dev", "vt1", "table", "254", "proto", "171"}}));
}

TEST(TunnelRouting, AllowedIpsAreReadAsPrefixes) {
  struct Case {
    const char* entry;
    const char* text;  // empty: refused
    bool is_default;
  };
  // Accepted entries come back normalised: "/00" becomes "/0", "::0" becomes "::", and a bare
  // address gets the full length of its family, 32 or 128.
  const Case cases[] = {
      {"0.0.0.0/00", "0.0.0.0/0", true},   {"::0/0", "::/0", true},           {"10.1.0.0/16", "10.1.0.0/16", false},
      {"10.1.2.3", "10.1.2.3/32", false}, {"fd00::1", "fd00::1/128", false}, {"1.2.3.4/33", "", false},
      {"::/129", "", false},               {"1.2.3.4/", "", false},           {"1.2.3.4/0001", "", false},
      {"1.2.3.4/-1", "", false},           {"x/1", "", false},                {"", "", false},
  };
  for (const Case& c : cases) {
    Result<RoutePrefix> prefix = parse_route_prefix(c.entry);
    EXPECT_EQ(prefix.ok(), *c.text != '\0') << c.entry;
    // A refused entry has no prefix to compare, so the remaining checks apply to accepted ones
    // only.
    if (!prefix.ok()) continue;
    EXPECT_EQ(prefix->text, c.text);
    EXPECT_EQ(prefix->is_default, c.is_default) << c.entry;
  }
  EXPECT_FALSE(parse_route_prefix(std::string("1.2.3.4\0/8", 10)).ok());
}

}  // namespace
}  // namespace velmora::service
