// The home server's record readers with their exact failure texts, and the status's front-end text.
#include "desktop/src/home_server/home_server_records.h"

#include <gtest/gtest.h>

namespace velmora::desktop::home_server {
namespace {

// Selects which of the four record readers a table row is given to.
enum class Kind { Status, Pending, PeerList, Peer };

// The failure text is compared whole, so a row pins the exact wording and not just the fact that
// reading failed.
struct ReadCase {
  const char* name;
  Kind kind;
  const char* json;
  const char* failure;  // empty: reads
};

// Folds the outcome into one string, empty for success, so that one comparison serves rows that
// read and rows that fail. The lambda is generic because the readers return different record
// types.
std::string read_as(Kind kind, const nlohmann::json& value) {
  auto text = [](const auto& read) { return read.ok() ? std::string() : read.error().message(); };
  switch (kind) {
    case Kind::Status: return text(read_home_server_status(value));
    case Kind::Pending: return text(read_pending_command_response(value));
    case Kind::PeerList: return text(read_peer_entries(value));
    case Kind::Peer: return text(read_peer_entry(value));
  }
  // Reached by none of the four kinds; the text matches no expected failure, so a kind without its
  // own case would fail its row.
  return "?";
}

// Records read from an object or from an array in field order. Unknown keys are ignored and key
// names are case-sensitive. A port ends at 65535, so 65536 is a wrong value, while "51821" in
// quotes is a wrong type. Objects are walked in sorted key order, so enabled is reported before
// tunnelState although it is written second, and a wrong type is reported before a missing field.
// In ["enable"] the absent scan flag takes its default, so the missing peers are reported as
// length 2, not 1.
const ReadCase kReadCases[] = {
    {"full status", Kind::Status,
     R"({"peerCount":3,"tunnelState":"running","relayEndpoint":"r:1","listenPort":51821,"publicKey":"K","enabled":true})", ""},
    {"optional texts absent", Kind::Status, R"({"enabled":false,"listenPort":1,"tunnelState":"s","peerCount":0})", ""},
    {"no peerCount", Kind::Status, R"({"enabled":true,"listenPort":1,"tunnelState":"s"})", "missing field `peerCount`"},
    {"neither enabled nor tunnelState", Kind::Status, R"({"listenPort":1,"peerCount":0})", "missing field `enabled`"},
    {"port too large", Kind::Status, R"({"enabled":true,"listenPort":65536,"tunnelState":"s","peerCount":0})",
     "invalid value: integer `65536`, expected u16"},
    {"port as string", Kind::Status, R"({"enabled":true,"listenPort":"51821","tunnelState":"s","peerCount":0})",
     "invalid type: string \"51821\", expected u16"},
    {"negative count", Kind::Status, R"({"enabled":true,"listenPort":1,"tunnelState":"s","peerCount":-1})",
     "invalid value: integer `-1`, expected usize"},
    {"fractional count", Kind::Status, R"({"enabled":true,"listenPort":1,"tunnelState":"s","peerCount":2.0})",
     "invalid type: floating point `2.0`, expected usize"},
    {"count in another case", Kind::Status, R"({"enabled":true,"listenPort":1,"tunnelState":"s","PeerCount":2,"extra":[1]})",
     "missing field `peerCount`"},
    {"status as string", Kind::Status, R"("on")", "invalid type: string \"on\", expected struct HomeServerStatus"},
    {"status as number", Kind::Status, "7", "invalid type: integer `7`, expected struct HomeServerStatus"},
    {"status null", Kind::Status, "null", "invalid type: null, expected struct HomeServerStatus"},
    {"six elements", Kind::Status, R"([true,"K",51821,null,"running",3])", ""},
    {"five elements", Kind::Status, R"([true,"K",51821,null,"running"])",
     "invalid length 5, expected struct HomeServerStatus with 6 elements"},
    {"seven elements", Kind::Status, R"([true,"K",51821,null,"running",3,0])",
     "invalid length 7, expected fewer elements in array"},
    {"first bad key in key order", Kind::Status, R"({"tunnelState":5,"enabled":"yes"})",
     "invalid type: string \"yes\", expected a boolean"},
    {"enabled as 1", Kind::Status, R"({"enabled":1,"listenPort":1,"tunnelState":"s","peerCount":0})",
     "invalid type: integer `1`, expected a boolean"},
    {"only peers", Kind::Pending, R"({"peers":[]})", ""},
    {"no peers", Kind::Pending, R"({"pending":"disable"})", "missing field `peers`"},
    {"peers null", Kind::Pending, R"({"peers":null})", "invalid type: null, expected a sequence"},
    {"second peer without wgIp", Kind::Pending, R"({"peers":[{"publicKey":"a","wgIp":"x"},{"publicKey":"b"}]})",
     "missing field `wgIp`"},
    {"pending array with scan default", Kind::Pending, R"(["enable"])",
     "invalid length 2, expected struct PendingCommandResponse with 3 elements"},
    {"pending empty array", Kind::Pending, "[]", "invalid length 0, expected struct PendingCommandResponse with 3 elements"},
    {"pending array of three", Kind::Pending, R"([null,true,[]])", ""},
    {"pending as number", Kind::Pending, "1.5", "invalid type: floating point `1.5`, expected struct PendingCommandResponse"},
    {"peer as two strings", Kind::Peer, R"(["k","10.0.0.2"])", ""},
    {"peer as three strings", Kind::Peer, R"(["k","10.0.0.2","x"])", "invalid length 3, expected fewer elements in array"},
    {"peer as boolean", Kind::Peer, "true", "invalid type: boolean `true`, expected struct PeerEntry"},
    {"peer list as object", Kind::PeerList, "{}", "invalid type: map, expected a sequence"},
    {"peer list with a sequence in it", Kind::PeerList, R"([[1]])", "invalid type: integer `1`, expected a string"},
};

TEST(HomeServerRecords, ReadersGiveTheWholeRecordOrTheirExactLine) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // The rows must be well-formed JSON: parse throws on bad text, which would end the test
    // instead of giving a failure text to compare.
    auto value = nlohmann::json::parse(c.json);
    EXPECT_EQ(read_as(c.kind, value), c.failure);
  }
}

TEST(HomeServerRecords, ReadValuesAndDefaults) {
  auto status = read_home_server_status(nlohmann::json::parse(R"([true,"K",51821,null,"running",3])"));
  ASSERT_TRUE(status.ok());
  // The trailing empty braces are the parts of the status beyond the six fields that were read;
  // the reader must leave them at their defaults.
  EXPECT_EQ(*status, (HomeServerStatus{{true, "K", 51821, std::nullopt, "running", 3}, {}, {}, {}}));

  // The pending command and the scan flag may be absent and then read as no command and false. The
  // peer's empty address is accepted, since the reader checks its type and not its content.
  auto pending = read_pending_command_response(nlohmann::json::parse(R"({"peers":[["k",""]]})"));
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending->pending);
  EXPECT_FALSE(pending->scanRequested);
  EXPECT_EQ(pending->peers, (std::vector<PeerEntry>{{"k", ""}}));
}

TEST(HomeServerRecords, StatusTextHasEveryKeyInFieldOrder) {
  auto status = read_home_server_status(nlohmann::json::parse(
      R"({"peerCount":18446744073709551615,"tunnelState":"r\"x","listenPort":0,"enabled":true,"other":1})"));
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Compared as text because parsing the result would lose the order of the keys, which is part of
  // what is checked. Absent optional texts are written as null, not left out.
  EXPECT_EQ(write_home_server_status(*status),
            R"({"enabled":true,"publicKey":null,"listenPort":0,"relayEndpoint":null,"tunnelState":"r\"x","peerCount":18446744073709551615})");
  // An empty tunnelState stays an empty string; null is for optional texts that have no value.
  EXPECT_EQ(write_home_server_status({{false, "K", 51821, "relay:1", "", 2}, {}, {}, {}}),
            R"({"enabled":false,"publicKey":"K","listenPort":51821,"relayEndpoint":"relay:1","tunnelState":"","peerCount":2})");
}

}  // namespace
}  // namespace velmora::desktop::home_server
