// The peer store file: a lenient reader on the strict record reader, a fixed-order pretty writer,
// atomic replacement, and the add and remove rules with their checks.
#include "private_server_service/src/peers/peer_store.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json_write.h"
#include "service_common/src/shared_folder.h"

namespace velmora::private_server {

// Keeps the tunnel's peers in a JSON file: text is parsed into a PeerStoreData, changed in memory
// and written back whole. Adding and removing each load the file afresh and save the result, so no
// store is cached between calls. None of these functions takes the operations lock, so a caller
// must hold it across the whole call or two changes could overwrite each other. Input checks run
// before the file is read, and a failed read or parse ends the change before anything is written.
JsonRecordSchema describe_json(const PeerStoreData*) {
  auto suffix_reader = [](const nlohmann::json& value, uint8_t& out) -> Status {
    // The range is checked on the 64-bit value, before the cast: 256 would otherwise be stored as
    // 0. Negative and fractional numbers fail the unsigned test.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > 255) return json_invalid_type(value, "u8");
    out = static_cast<uint8_t>(value.get<uint64_t>());
    return {};
  };
  return json_record<PeerStoreData>(
      "PeerStoreData", json_custom_field("nextIpSuffix", &PeerStoreData::nextIpSuffix, suffix_reader).or_default(2),
      json_field("peers", &PeerStoreData::peers).or_default({}));
}

// One mutex for the process, created on first use. It is not recursive, so code already holding it
// must not lock it again.
std::mutex& home_server_operations_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path peer_store_path(const std::filesystem::path& data_dir) {
  return data_dir / "private-server-peers.json";
}

Result<PeerStoreData> read_peer_store(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PeerStoreData{};
  std::string text = VEL_TRY_CTX(service::read_shared_file(path), "read peer store");
  return from_json_text<PeerStoreData>(text).context("parse peer store");
}

// Numbers go out bare and strings through json_quote. An empty list takes its own branch and is
// written as [] on the "peers" line.
std::string peer_store_text(const PeerStoreData& store) {
  std::string out = "{\n  \"nextIpSuffix\": " + std::to_string(store.nextIpSuffix) + ",\n  \"peers\": ";
  if (store.peers.empty()) return out + "[]\n}";
  out += "[\n";
  for (size_t i = 0; i < store.peers.size(); ++i) {
    const Peer& peer = store.peers[i];
    out += "    {\n      \"userId\": " + json_quote(peer.userId) + ",\n      \"publicKey\": " + json_quote(peer.publicKey) +
           ",\n      \"wgIp\": " + json_quote(peer.wgIp) + ",\n      \"addedAt\": " + std::to_string(peer.addedAt) +
           "\n    }" + (i + 1 < store.peers.size() ? ",\n" : "\n");
  }
  return out + "  ]\n}";
}

Status write_peer_store(const std::filesystem::path& path, const PeerStoreData& store) {
  Status folder = service::ensure_shared_folder(path.parent_path());
  if (!folder.ok()) return std::move(folder).error().context("create peer store directory");
  // Replaced through a temporary file, so a failed write never leaves a store that cannot be read.
  return write_file_atomic(path, peer_store_text(store), 0640).context("write peer store");
}

bool is_wireguard_key(std::string_view text) {
  // 32 bytes encode to 11 groups of 4 characters, hence 44. The decoded size still needs its
  // check, because 44 characters can also hold 31 or 33 bytes.
  if (text.size() != 44) return false;
  Result<std::vector<uint8_t>> bytes = base64_decode(text);
  return bytes.ok() && bytes->size() == 32;
}

bool is_dotted_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  struct in_addr address {};
  return inet_pton(AF_INET, copy.c_str(), &address) == 1;
}

namespace {

// The last octet of an address in 10.100.0.0/24; none outside it.
std::optional<int> home_subnet_octet(std::string_view address) {
  if (!is_dotted_ipv4(address)) return std::nullopt;
  std::string copy(address);
  struct in_addr parsed {};
  inet_pton(AF_INET, copy.c_str(), &parsed);
  uint32_t host = ntohl(parsed.s_addr);
  if ((host & 0xFFFFFF00u) != 0x0A640000u) return std::nullopt;
  return static_cast<int>(host & 0xFFu);
}

// The peer holding except_key is passed over, so a key may be added again with the address it
// already has.
bool address_in_use(const PeerStoreData& store, std::string_view address, std::string_view except_key) {
  for (const Peer& peer : store.peers)
    if (peer.wgIp == address && peer.publicKey != except_key) return true;
  return false;
}

}  // namespace

Result<AddedPeer> add_peer_to_store(const std::filesystem::path& path, const std::string& user_id,
                                    const std::string& public_key, const std::optional<std::string>& wg_ip) {
  if (!is_wireguard_key(public_key)) return Error("publicKey must be a WireGuard key (32 bytes in Base64)");
  if (wg_ip) {
    std::optional<int> octet = home_subnet_octet(*wg_ip);
    if (!octet || *octet == 0 || *octet == 254 || *octet == 255)
      return Error("wgIp must be an address in 10.100.0.0/24 other than .0, .254 and .255");
  }
  PeerStoreData store = VEL_TRY(read_peer_store(path));
  if (wg_ip && address_in_use(store, *wg_ip, public_key)) return Error("wgIp is already used by another peer");
  for (Peer& peer : store.peers) {
    if (peer.publicKey != public_key) continue;
    // A known key keeps its userId and addedAt, whatever user_id was passed. With no address
    // given, or the same one, nothing is written and changed is false.
    if (!wg_ip || *wg_ip == peer.wgIp) return AddedPeer{peer, false};
    peer.wgIp = *wg_ip;
    Peer updated = peer;
    VEL_CHECK(write_peer_store(path, store));
    return AddedPeer{updated, true};
  }
  Peer peer{user_id, public_key, "", 0};
  if (wg_ip) {
    peer.wgIp = *wg_ip;
  } else {
    // The lowest free address (.1 is the server's own), so a removed peer's address is given out
    // again; addresses a caller chose are passed over, so no two peers share one. The stored
    // nextIpSuffix stays the highest given out plus one, for readers of the file.
    int suffix = 2;
    while (suffix <= 253 && address_in_use(store, "10.100.0." + std::to_string(suffix), public_key)) ++suffix;
    if (suffix > 253) return Error("maximum number of peers (253) reached");
    peer.wgIp = "10.100.0." + std::to_string(suffix);
    // Filling a gap leaves the number alone: with .2 and .4 taken and nextIpSuffix 5, the new peer
    // gets .3, and 4 is not above 5. The largest value stored here is 254, which fits the uint8_t.
    if (suffix + 1 > store.nextIpSuffix) store.nextIpSuffix = static_cast<uint8_t>(suffix + 1);
  }
  int64_t now = unix_seconds_now();
  // A clock before 1970 is stored as 0, since a negative value would turn into a huge unsigned
  // one.
  peer.addedAt = now < 0 ? 0 : static_cast<uint64_t>(now);
  store.peers.push_back(peer);
  VEL_CHECK(write_peer_store(path, store));
  return AddedPeer{peer, true};
}

Status remove_peer_from_store(const std::filesystem::path& path, const std::string& public_key) {
  PeerStoreData store = VEL_TRY(read_peer_store(path));
  // An unknown key is no error: the store is written back with the same peers. nextIpSuffix is
  // left as it was.
  std::erase_if(store.peers, [&](const Peer& peer) { return peer.publicKey == public_key; });
  return write_peer_store(path, store);
}

}  // namespace velmora::private_server
