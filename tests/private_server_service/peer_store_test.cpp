// The peer store: automatic addresses, duplicates, removal, refused keys and addresses, the file's
// written form and its lenient reader.
#include "private_server_service/src/peers/peer_store.h"

#include "tests/private_server_service/private_server_fixture.h"
#include "base/base64.h"

namespace velmora::private_server {
namespace {

// Drives the peer store functions directly against a JSON file in the test's own data folder, with
// no service or tunnel running. The tests add and remove peers, then look at the result either as
// raw text, for the exact written form, or through read_peer_store, for the values. Some write the
// file by hand first, to show what the reader accepts and how a change rewrites it.
class PeerStoreTest : public PrivateServerFixture {
 protected:
  std::filesystem::path store() const { return data() / "private-server-peers.json"; }
  Result<AddedPeer> add(const std::string& key, std::optional<std::string> ip = std::nullopt, const std::string& user = "u") {
    return add_peer_to_store(store(), user, key, ip);
  }
};

TEST_F(PeerStoreTest, AutomaticAddressesCountUpAndTheFileHasItsWrittenForm) {
  Result<AddedPeer> first = add(kPeerKeyA, std::nullopt, "  user one");
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->peer.wgIp, "10.100.0.2");
  EXPECT_EQ(first->peer.addedAt, 1700000000u);
  // Compared byte for byte: two-space indentation, fixed field order, no line break at the end,
  // and the leading spaces of the user id kept. The counter is 3, one past the suffix 2 just given
  // out.
  EXPECT_EQ(testing::read_file(store()),
            std::string("{\n  \"nextIpSuffix\": 3,\n  \"peers\": [\n    {\n      \"userId\": \"  user one\",\n"
                        "      \"publicKey\": \"") + kPeerKeyA + "\",\n      \"wgIp\": \"10.100.0.2\",\n"
                        "      \"addedAt\": 1700000000\n    }\n  ]\n}");
  EXPECT_EQ(add(kPeerKeyB)->peer.wgIp, "10.100.0.3");
  // An empty store starts its counter at 2, the first suffix handed out.
  EXPECT_EQ(peer_store_text(PeerStoreData{}), "{\n  \"nextIpSuffix\": 2,\n  \"peers\": []\n}");
}

TEST_F(PeerStoreTest, SameKeyAnswersTheStoredPeerOrChangesOnlyItsAddress) {
  ASSERT_TRUE(add(kPeerKeyA, std::nullopt, "first").ok());
  // Time moves on so that a rewritten addedAt would differ from the first one.
  clock_.advance(std::chrono::seconds(60));
  std::string before = testing::read_file(store());
  Result<AddedPeer> again = add(kPeerKeyA, std::nullopt, "second");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->peer.userId, "first");
  EXPECT_EQ(testing::read_file(store()), before);
  // Naming the address the peer already has does not count as a change either.
  EXPECT_FALSE(add(kPeerKeyA, "10.100.0.2")->changed);

  Result<AddedPeer> moved = add(kPeerKeyA, "10.100.0.50", "third");
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->changed);
  // Only the address moves: the user id "third" is dropped and the time of the first add stays,
  // although the clock is 60 seconds further.
  EXPECT_EQ(moved->peer, (Peer{"first", kPeerKeyA, "10.100.0.50", 1700000000}));
  // A chosen address does not push the counter: it stays 3 and does not become 51.
  EXPECT_EQ(read_peer_store(store())->nextIpSuffix, 3);
}

TEST_F(PeerStoreTest, KeysAndAddressesAreChecked) {
  struct Case {
    std::string key;
    std::optional<std::string> ip;
    std::string error;
  };
  const std::string bad_key = "publicKey must be a WireGuard key (32 bytes in Base64)";
  const std::string bad_ip = "wgIp must be an address in 10.100.0.0/24 other than .0, .254 and .255";
  // Eight Base64 characters hold at most six bytes, "!" takes the place of the key's 44th
  // character, and a line break after a whole key is not trimmed. An address ends up in a
  // configuration line with /32 behind it, so neither a prefix length nor a second line may come
  // in with it.
  const Case cases[] = {
      {"", std::nullopt, bad_key},
      {"c2hvcnQ=", std::nullopt, bad_key},
      {std::string(kPeerKeyA).substr(0, 43) + "!", std::nullopt, bad_key},
      {std::string(kPeerKeyA) + "\n", std::nullopt, bad_key},
      {kPeerKeyA, "10.100.0.0", bad_ip},
      {kPeerKeyA, "10.100.0.254", bad_ip},
      {kPeerKeyA, "10.100.0.255", bad_ip},
      {kPeerKeyA, "10.100.1.2", bad_ip},
      {kPeerKeyA, "192.168.0.2", bad_ip},
      {kPeerKeyA, "10.100.0.2/32", bad_ip},
      {kPeerKeyA, "10.100.0.2\nPostUp = x", bad_ip},
  };
  for (const Case& c : cases) {
    Result<AddedPeer> added = add(c.key, c.ip);
    ASSERT_FALSE(added.ok()) << c.key << " " << c.ip.value_or("");
    EXPECT_EQ(added.error().full(), c.error);
  }
  // The refusal comes before anything is written, so not even an empty store is left behind.
  EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST_F(PeerStoreTest, AnAddressBelongsToOnePeer) {
  ASSERT_TRUE(add(kPeerKeyA, "10.100.0.3").ok());
  Result<AddedPeer> clash = add(kPeerKeyB, "10.100.0.3");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().full(), "wgIp is already used by another peer");
  // Automatic addresses pass over the taken one.
  EXPECT_EQ(add(kPeerKeyB)->peer.wgIp, "10.100.0.2");
  const char* key_c = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  EXPECT_EQ(add(key_c)->peer.wgIp, "10.100.0.4");
  // The third key passed over .3 and got .4, so the counter is 4 + 1 = 5.
  EXPECT_EQ(read_peer_store(store())->nextIpSuffix, 5);
}

// A public key made from a number, so a test can add as many peers as the pool holds.
std::string numbered_key(int n) {
  std::string raw(32, '\0');
  // Two bytes carry the number, low byte first: 300 becomes 44 and 1. The other 30 stay zero,
  // which keeps the 32 bytes a key must have.
  raw[0] = static_cast<char>(n & 0xff);
  raw[1] = static_cast<char>(n >> 8);
  return base64_encode(raw);
}

TEST_F(PeerStoreTest, LimitIsSuffixTwoHundredFiftyThree) {
  std::filesystem::create_directories(data());
  // Suffixes 2 to 253 make 252 peers, and each must get exactly the next address, so a skipped or
  // repeated suffix ends the test at once.
  for (int n = 2; n <= 253; ++n) ASSERT_EQ(add(numbered_key(n))->peer.wgIp, "10.100.0." + std::to_string(n));
  Result<AddedPeer> full = add(kPeerKeyB);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().full(), "maximum number of peers (253) reached");
  EXPECT_EQ(read_peer_store(store())->nextIpSuffix, 254);
}

// Removed peers give their addresses back: the pool never runs dry while peers come and go, and a new
// peer takes the lowest free address.
TEST_F(PeerStoreTest, AddressesOfRemovedPeersAreGivenOutAgainLowestFirst) {
  std::filesystem::create_directories(data());
  // 300 rounds are more than the 252 addresses in the pool, so a search that only counted upwards
  // would run out before the end.
  for (int cycle = 0; cycle < 300; ++cycle) {
    Result<AddedPeer> added = add(kPeerKeyA);
    ASSERT_TRUE(added.ok()) << "cycle " << cycle << ": " << added.error().full();
    ASSERT_EQ(added->peer.wgIp, "10.100.0.2");
    ASSERT_TRUE(remove_peer_from_store(store(), kPeerKeyA).ok());
  }
  ASSERT_EQ(add(numbered_key(2))->peer.wgIp, "10.100.0.2");
  ASSERT_EQ(add(numbered_key(3))->peer.wgIp, "10.100.0.3");
  ASSERT_EQ(add(numbered_key(4))->peer.wgIp, "10.100.0.4");
  // Leaves a gap at .3 between two used addresses, which the next add must fill before going on to
  // .5.
  ASSERT_TRUE(remove_peer_from_store(store(), numbered_key(3)).ok());
  EXPECT_EQ(add(kPeerKeyB)->peer.wgIp, "10.100.0.3");
  // A stored counter from an older file does not move the search.
  testing::write_file(store(), R"({"nextIpSuffix":200,"peers":[]})");
  EXPECT_EQ(add(kPeerKeyA)->peer.wgIp, "10.100.0.2");
  EXPECT_EQ(read_peer_store(store())->nextIpSuffix, 200);
}

TEST_F(PeerStoreTest, RemovalDeletesEveryEntryOfTheKeyAndNeverLowersTheSuffix) {
  std::filesystem::create_directories(data());
  // Key A stands twice, around a peer written as an array whose values go by position: user id,
  // key, address, time. Removal must drop both entries of A and keep the one between them.
  testing::write_file(store(), std::string(R"({"nextIpSuffix":7,"other":1,"peers":[)") +
                                   R"({"userId":"","publicKey":")" + kPeerKeyA + R"(","wgIp":"10.100.0.2","addedAt":1},)" +
                                   R"(["x",")" + kPeerKeyB + R"(","10.100.0.3",2],)" +
                                   R"({"userId":"","publicKey":")" + kPeerKeyA + R"(","wgIp":"10.100.0.4","addedAt":3}]})");
  ASSERT_TRUE(remove_peer_from_store(store(), kPeerKeyA).ok());
  Result<PeerStoreData> left = read_peer_store(store());
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->peers.size(), 1u);
  EXPECT_EQ(left->peers[0].publicKey, kPeerKeyB);
  EXPECT_EQ(left->nextIpSuffix, 7);
  EXPECT_EQ(testing::read_file(store()).find("other"), std::string::npos);  // rewritten in the written form
  // Removing a key that is not stored succeeds, so a removal can be repeated.
  ASSERT_TRUE(remove_peer_from_store(store(), "not stored").ok());
  // The freed address is given out again; the stored counter stays where it was.
  EXPECT_EQ(add(kPeerKeyA)->peer.wgIp, "10.100.0.2");
  EXPECT_EQ(read_peer_store(store())->nextIpSuffix, 7);
}

TEST_F(PeerStoreTest, ReaderTable) {
  struct Case {
    std::string text;
    bool readable;
  };
  // The store's own fields may be missing, but a peer without its time is refused.
  // 18446744073709551615 is 2^64 - 1, the largest value an unsigned 64-bit time can hold.
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {"[5]", true},
      {R"({"peers":[]} )", true},
      {R"({"nextIpSuffix":300})", false},
      {R"({"nextIpSuffix":-1})", false},
      {R"({"nextIpSuffix":2.5})", false},
      {R"({"nextIpSuffix":2,"nextIpSuffix":3})", false},
      {R"({"peers":[{"userId":"","publicKey":"k","wgIp":"i"}]})", false},  // addedAt missing
      {R"({"peers":[{"userId":"","publicKey":"k","wgIp":"i","addedAt":-4}]})", false},
      {R"({"peers":[{"userId":"","publicKey":"k","wgIp":"i","addedAt":18446744073709551615}]})", true},
      {R"({} x)", false},
      {"", false},
  };
  std::filesystem::create_directories(data());
  for (const Case& c : cases) {
    testing::write_file(store(), c.text);
    Result<PeerStoreData> read = read_peer_store(store());
    EXPECT_EQ(read.ok(), c.readable) << c.text;
    if (!read.ok()) {
      EXPECT_EQ(read.error().message(), "parse peer store");
    }
  }
  // No file means an empty store with the counter at 2, unlike an empty file, which fails to
  // parse.
  std::filesystem::remove(store());
  EXPECT_EQ(read_peer_store(store())->nextIpSuffix, 2);
  // A folder in the file's place makes the read itself fail, which must not pass for a missing
  // file.
  std::filesystem::create_directories(store());
  EXPECT_EQ(read_peer_store(store()).error().message(), "read peer store");
}

TEST_F(PeerStoreTest, UnparsableStoreFailsEveryChangeAndStaysAsItWas) {
  std::filesystem::create_directories(data());
  testing::write_file(store(), R"({"nextIpSuffix":300})");
  // Had the reader fallen back to an empty store, this add would have written over whatever the
  // file held.
  EXPECT_EQ(add(kPeerKeyA).error().message(), "parse peer store");
  EXPECT_EQ(remove_peer_from_store(store(), kPeerKeyA).error().message(), "parse peer store");
  EXPECT_EQ(testing::read_file(store()), R"({"nextIpSuffix":300})");
}

}  // namespace
}  // namespace velmora::private_server
