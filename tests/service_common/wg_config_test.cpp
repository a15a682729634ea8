// WireGuard configuration text as the tunnel library reads it.
#include "service_common/src/wg_config.h"

#include <gtest/gtest.h>

namespace velmora::service {
namespace {

// Runs parse_wg_config, interface_name_for and is_ip_prefix on literal inputs and compares what
// comes back. A configuration is expected to come apart into typed fields (addresses, MTU, DNS,
// routes) and setconf_text, a reduced text that keeps the keys wg setconf takes. Refusals are
// checked as closely as successes: where a message is compared, it names a key or a line, not the
// value. The tests share no state beyond this constant text, so their order does not matter.
constexpr const char* kClientConfig =
    "[Interface]\n"
    "PrivateKey = cGrivateKeyPrivateKeyPrivateKeyPrivateKey0=\n"
    "Address = 10.100.0.2/32, fd00::2/128\n"
    "DNS = 1.1.1.1\n"
    "MTU = 1380\n"
    "\n"
    "[Peer] # the node\n"
    "PublicKey = cHVibGljS2V5cHVibGljS2V5cHVibGljS2V5cHViMDA=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = 192.0.2.1:51820\n"
    "PersistentKeepalive = 25\n";

TEST(WgConfig, SplitsInterfaceKeysFromWhatWgSetconfTakes) {
  Result<WgTunnelConfig> config = parse_wg_config(kClientConfig);
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(config->addresses, (std::vector<std::string>{"10.100.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(config->mtu, 1380u);
  EXPECT_EQ(config->allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // The Address, DNS and MTU lines are gone, as are the blank line and the trailing "# the node";
  // what remains keeps its input order. AllowedIPs has to land in both places: split into
  // allowed_ips above and still whole here.
  EXPECT_EQ(config->setconf_text,
            "[Interface]\nPrivateKey = cGrivateKeyPrivateKeyPrivateKeyPrivateKey0=\n[Peer]\n"
            "PublicKey = cHVibGljS2V5cHVibGljS2V5cHVibGljS2V5cHViMDA=\nAllowedIPs = 0.0.0.0/0, ::/0\n"
            "Endpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n");
}

TEST(WgConfig, ScriptKeysAreRefusedWhateverTheirCase) {
  // The expected message is built from the same key string, so the spelling must come back
  // unchanged: "postup" is matched without regard to case, yet reported as "postup".
  for (const char* key : {"PreUp", "PostUp", "PreDown", "PostDown", "postup", "POSTDOWN"}) {
    std::string text = std::string("[Interface]\nPrivateKey = x\n") + key + " = rm -rf /\n";
    Result<WgTunnelConfig> config = parse_wg_config(text);
    ASSERT_FALSE(config.ok()) << key;
    EXPECT_EQ(config.error().full(), std::string("configuration holds script key ") + key);
  }
  // Also in a peer section, and before any section.
  EXPECT_FALSE(parse_wg_config("[Peer]\nPostUp = x\n").ok());
  EXPECT_FALSE(parse_wg_config("PreUp = x\n").ok());
}

TEST(WgConfig, MalformedTextIsRefusedWithoutQuotingValues) {
  const char* cases[] = {
      "[Interface]\nAddress = 10.0.0.1/33\n",
      "[Interface]\nAddress = -dev lo\n",
      "[Interface]\nMTU = 12\n",
      "[Interface]\nUnknown = 1\n",
      "[Peer]\nAllowedIPs = 10.0.0.0/8 dev lo\n",
      "[Nope]\n",
      "PrivateKey = secretvalue\n",
      "[Interface]\njust words\n",
  };
  for (const char* text : cases) {
    Result<WgTunnelConfig> config = parse_wg_config(text);
    ASSERT_FALSE(config.ok()) << text;
    // The row with PrivateKey ahead of any section is the one this check is for: the line is
    // refused, and its value must not reach the message.
    EXPECT_EQ(config.error().full().find("secretvalue"), std::string::npos);
  }
}

TEST(WgConfig, DnsSplitsIntoServersAndSearchDomains) {
  Result<WgTunnelConfig> config =
      parse_wg_config("[Interface]\nDNS = 10.64.0.1, fd00::53 ,corp.example, lab.corp.example.\n");
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(config->dns_servers, (std::vector<std::string>{"10.64.0.1", "fd00::53"}));
  EXPECT_EQ(config->dns_domains, (std::vector<std::string>{"corp.example", "lab.corp.example."}));
  EXPECT_EQ(config->setconf_text, "[Interface]\n") << "wg setconf never sees DNS";
  // Neither an address nor a name: refused, and the entry is never quoted.
  for (const char* entry : {"10.64.0.0/16", "-x", "a b", "host;reboot", "bad_label.example", "-lead.example", "a..b",
                            "trail-.example", "$(id)"}) {
    Result<WgTunnelConfig> bad = parse_wg_config(std::string("[Interface]\nDNS = 10.64.0.1, ") + entry + "\n");
    ASSERT_FALSE(bad.ok()) << entry;
    EXPECT_EQ(bad.error().full(), "bad DNS entry at line 2") << entry;
  }
  // A DNS label holds at most 63 characters; this one has 64.
  EXPECT_FALSE(parse_wg_config("[Interface]\nDNS = " + std::string(64, 'a') + ".example\n").ok());
}

TEST(WgConfig, TableIsAutoOffOrANumber) {
  using RouteTable = WgTunnelConfig::RouteTable;
  struct Case {
    const char* text;
    RouteTable table;
    uint32_t number;
  };
  const Case cases[] = {
      {"", RouteTable::automatic, 0},
      {"Table = auto\n", RouteTable::automatic, 0},
      {"Table = off\n", RouteTable::off, 0},
      {"Table = Off\n", RouteTable::off, 0},
      {"Table = 1234\n", RouteTable::numbered, 1234},
  };
  for (const Case& c : cases) {
    Result<WgTunnelConfig> config = parse_wg_config(std::string("[Interface]\n") + c.text);
    ASSERT_TRUE(config.ok()) << c.text << config.error().full();
    EXPECT_EQ(config->route_table, c.table) << c.text;
    EXPECT_EQ(config->route_table_number, c.number) << c.text;
  }
  // 4294967296 is 2^32, one more than a uint32_t can hold. The last row leaves the value empty,
  // which is refused, whereas leaving out the whole key means automatic.
  for (const char* bad : {"0", "-1", "12x", "4294967296", "main dev lo", ""}) {
    Result<WgTunnelConfig> config = parse_wg_config(std::string("[Interface]\nTable = ") + bad + "\n");
    ASSERT_FALSE(config.ok()) << bad;
    EXPECT_EQ(config.error().full(), "bad table at line 2") << bad;
  }
}

TEST(WgConfig, InterfaceNameComesFromTheFileName) {
  EXPECT_EQ(*interface_name_for("/var/lib/VelmoraAI/tunnels/VelmoraTunnel.conf.dpapi"), "VelmoraTunnel");
  EXPECT_EQ(*interface_name_for("VelmoraHome.conf.dpapi"), "VelmoraHome");
  // The name has 18 characters; Linux allows an interface name 15.
  EXPECT_FALSE(interface_name_for("/x/ThisNameIsTooLong1.conf.dpapi").ok());
  EXPECT_FALSE(interface_name_for("/x/bad name.conf.dpapi").ok());
  EXPECT_FALSE(interface_name_for("/x/.conf.dpapi").ok());
  EXPECT_FALSE(interface_name_for("/x/VelmoraTunnel.txt").ok());
}

TEST(WgConfig, IpPrefixes) {
  EXPECT_TRUE(is_ip_prefix("10.100.0.0/24"));
  EXPECT_TRUE(is_ip_prefix("10.100.0.2"));
  EXPECT_TRUE(is_ip_prefix("::/0"));
  // A slash must be followed by a length, though the slash itself may be absent, as in 10.100.0.2.
  EXPECT_FALSE(is_ip_prefix("10.100.0.0/"));
  EXPECT_FALSE(is_ip_prefix("10.100.0.300/24"));
  EXPECT_FALSE(is_ip_prefix("fd00::/129"));
  EXPECT_FALSE(is_ip_prefix("host.example"));
}

}  // namespace
}  // namespace velmora::service
