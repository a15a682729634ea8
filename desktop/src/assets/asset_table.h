// The embedded front end: a read-only perfect-hash table from asset key (the file's URL path) to its
// brotli-compressed body, with the script hashes of the pages. Generated at build time; see
// desktop/tools/asset_table_generator.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/assets/perfect_hash.h"

namespace velmora::desktop {

// A compile-time map with one slot per key; a look-up hashes the key once and compares one slot.
template <class Value>
struct StaticMapSlot {
  std::string_view key;
  Value value;
};

template <class Value>
struct StaticMap {
  uint64_t seed = 0;
  std::span<const uint32_t> displacements;
  std::span<const StaticMapSlot<Value>> slots;

  const Value* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const auto& slot = slots[perfect_hash_slot(perfect_hash_key(key, seed), displacements, slots.size())];
    return slot.key == key ? &slot.value : nullptr;
  }
  size_t size() const { return slots.size(); }
};

// One stored body: a complete brotli stream, and the size of the file it decompresses to.
struct StoredAsset {
  std::string_view compressed;
  uint64_t size = 0;
};

enum class PolicyHashKind { script, style };

// A content-security hash, e.g. "'sha256-<44 Base64 characters>'".
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::script;
  std::string_view text;
  bool operator==(const PolicyHash&) const = default;
};

using AssetMap = StaticMap<StoredAsset>;
using PageHashMap = StaticMap<std::span<const PolicyHash>>;

// Key and stored (still compressed) bytes of one slot, borrowed from the table.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
};

// References to compile-time data only: copying the value copies no asset.
struct EmbeddedAssetTable {
  const AssetMap* assets = nullptr;
  std::span<const PolicyHash> script_hashes;  // apply to every page
  const PageHashMap* page_hashes = nullptr;   // per page key; may be null or empty

  // The decompressed bytes of the asset, or none when the key is absent or its body is not one
  // complete brotli stream of the recorded size. Decompresses afresh on every call.
  std::optional<std::string> get(std::string_view key) const;
  // Every slot in slot order.
  std::vector<AssetEntry> iterate() const;
  // The script hashes of every page, then the page's own list when the page-hash map has the key.
  std::vector<PolicyHash> page_hashes_for(std::string_view page_key) const;
};

// One brotli stream decompressed to exactly `expected_size` bytes; none for anything else.
std::optional<std::string> brotli_decompress(std::string_view compressed, uint64_t expected_size);

// Where the asset table's bytes come from, as the window shell sees it.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void setup() = 0;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  virtual std::vector<AssetEntry> iterate() const = 0;
  virtual std::vector<PolicyHash> page_hashes(std::string_view page_key) const = 0;
};

// The asset source over an embedded table.
class EmbeddedAssetSource final : public AssetSource {
 public:
  explicit EmbeddedAssetSource(EmbeddedAssetTable table) : table_(table) {}
  void setup() override {}
  std::optional<std::string> get(std::string_view key) const override { return table_.get(key); }
  std::vector<AssetEntry> iterate() const override { return table_.iterate(); }
  std::vector<PolicyHash> page_hashes(std::string_view page_key) const override {
    return table_.page_hashes_for(page_key);
  }
  const EmbeddedAssetTable& table() const { return table_; }

 private:
  EmbeddedAssetTable table_;
};

}  // namespace velmora::desktop
