// The VPN records' readers and writers: required keys, defaults, foreign and repeated keys, the
// array form, and the exact bytes of the front-end forms.
#include "desktop/src/vpn/vpn_records.h"

#include <gtest/gtest.h>

namespace velmora::desktop::vpn {
namespace {

using nlohmann::json;

// Feeds literal JSON to the VPN record readers and compares results, error texts and written bytes
// exactly, so a changed key order, wording or number form fails here. The helper folds a read into
// one string, "ok" or the error message, which lets the status cases sit in a table. The other
// tests call the readers and serializers directly. No state is shared between tests. The literals
// must be well-formed JSON, since json::parse throws before a reader would see them.
std::string status_outcome(const char* text) {
  auto read = read_vpn_status(json::parse(text));
  return read.ok() ? "ok" : read.error().message();
}

// The status is read in the tunnel service's form (its contract's record): the preference fields
// the front end shows beside it are the client's own and never read from the service.
TEST(VpnRecords, StatusReaderTakesTheServiceFormAndFailsWithTheReaderTexts) {
  // The optional keys may be absent, but an assignment that is present is read in full, so {}
  // fails on its id. Key case counts: "State" is an unknown key and leaves `state` missing. A null
  // autoConnectOnLogin and a numeric selectedNodeId still pass, because neither is looked at. In
  // the array form position replaces the key, so both trailing optionals must be written as null:
  // five or six elements are too few and eight too many.
  const struct {
    const char* body;
    const char* outcome;
  } cases[] = {
      {R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"m"})", "ok"},
      {R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"m","assignment":{}})",
       "missing field `id`"},
      {R"({"State":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"m"})",
       "missing field `state`"},
      {R"({"state":"idle","connected":"true","reconnecting":false,"killSwitchEnforced":false,"message":"m"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"m","autoConnectOnLogin":null,"selectedNodeId":5})",
       "ok"},
      {R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"m","connectedNodeId":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false})", "missing field `message`"},
      {R"("idle")", "invalid type: string \"idle\", expected struct VpnStatus"},
      {R"(["idle",false,false,false,"m",null,null])", "ok"},
      {R"(["idle",false,false,false,"m",null,null,1])", "invalid length 8, expected fewer elements in array"},
      {R"(["idle",false,false,false,"m"])", "invalid length 5, expected struct VpnStatus with 7 elements"},
      {R"(["idle",false,false,false,"m",null])", "invalid length 6, expected struct VpnStatus with 7 elements"},
  };
  // A failing row does not stop the loop, so its body is printed to tell which one it was.
  for (const auto& c : cases) EXPECT_EQ(status_outcome(c.body), c.outcome) << c.body;

  // Unknown keys are passed over at both levels: `x` in the status and `z` inside the assignment.
  auto full = read_vpn_status(json::parse(
      R"({"x":[1,{}],"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,)"
      R"("message":"Pelgrun is connected.","connectedNodeId":"n","assignment":{"id":"a","nodeId":"n","peerId":"p","z":1}})"));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->assignment, (VpnAssignmentSummary{"a", "n", "p"}));
  EXPECT_FALSE(full->autoConnectOnLogin);
  EXPECT_FALSE(full->selectedNodeId);
}

TEST(VpnRecords, FrontEndFormsWriteEveryKeyInTableOrder) {
  // The inner braces fill the seven service fields in the order of the array form; the node choice
  // and the auto-connect flag follow. The last two empty members add no key to the expected text.
  VpnStatus status{{"idle", false, false, false, "Pelgrun is off.", std::nullopt, std::nullopt}, std::nullopt, true, {}, {}};
  // Key order is not member order: the two preferences are written between message and
  // connectedNodeId. Unset optionals appear as null and are not left out.
  EXPECT_EQ(serialize_vpn_status(status),
            R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,)"
            R"("message":"Pelgrun is off.","selectedNodeId":null,"autoConnectOnLogin":true,"connectedNodeId":null,"assignment":null})");
  status.assignment = VpnAssignmentSummary{"a", "n", "p"};
  status.selectedNodeId = "s";
  EXPECT_NE(serialize_vpn_status(status).find(R"("selectedNodeId":"s")"), std::string::npos);
  EXPECT_NE(serialize_vpn_status(status).find(R"("assignment":{"id":"a","nodeId":"n","peerId":"p"})"),
            std::string::npos);

  EXPECT_EQ(serialize_vpn_node_latency({false, std::nullopt, "http_503"}),
            R"({"reachable":false,"latencyMs":null,"error":"http_503"})");
  // Zero is a measured latency, so the writer must test for presence and not for a non-zero value.
  EXPECT_EQ(serialize_vpn_node_latency({true, 0, std::nullopt}), R"({"reachable":true,"latencyMs":0,"error":null})");
  // The accented letter goes out as it is, while the newline is escaped to a backslash and n.
  EXPECT_EQ(tunnel_contract::connect_request_json({{"a", "n", "p"}, "cfg\u00e9\n"}),
            "{\"assignment\":{\"id\":\"a\",\"nodeId\":\"n\",\"peerId\":\"p\"},\"configText\":\"cfg\u00e9\\n\"}");
}

TEST(VpnRecords, CommandArgumentsReadOptionalsAndRejectWrongKinds) {
  auto empty = read_vpn_connect_request(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->selectedNodeId || empty->latencyMs || empty->selectionMode);
  // A zero that was sent stays distinct from an absent key, which reads as unset above.
  EXPECT_EQ(read_vpn_connect_request(json{{"latencyMs", 0}})->latencyMs, 0u);
  // A negative integer has the right kind but a wrong value, while 12.5 below is already the wrong
  // kind, hence the two wordings.
  EXPECT_EQ(read_vpn_connect_request(json{{"latencyMs", -1}}).error().message(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_vpn_connect_request(json{{"latencyMs", 12.5}}).error().message(),
            "invalid type: floating point `12.5`, expected u64");
  // Unlike the connect request, an empty object is refused here because the field has no default.
  EXPECT_EQ(read_vpn_preference_update(json::object()).error().message(), "missing field `autoConnectOnLogin`");
  EXPECT_EQ(read_vpn_preference_update(json("x")).error().message(),
            "invalid type: string \"x\", expected struct VpnPreferenceUpdate");
}

TEST(VpnRecords, StringFieldIsEmptyForAnythingButAString) {
  const json value = {{"s", "text"}, {"n", 1}, {"z", nullptr}, {"e", ""}};
  EXPECT_EQ(json_string_field(value, "s"), "text");
  // A number, a null, an empty string and a missing key all give the same result, so a caller
  // cannot tell them apart.
  for (const char* key : {"n", "z", "e", "absent"}) EXPECT_EQ(json_string_field(value, key), "") << key;
  // The array holds "s" as an element, not as a key, and a value that is no object must give an
  // empty string too.
  EXPECT_EQ(json_string_field(json::array({"s"}), "s"), "");
}

}  // namespace
}  // namespace velmora::desktop::vpn
