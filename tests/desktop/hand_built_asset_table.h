// An asset table built in a test from key, stored body and recorded size, for bodies the generator
// would never write.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/src/assets/asset_table.h"
#include "desktop/src/assets/perfect_hash.h"

namespace velmora::desktop::testing {

inline std::string brotli(std::string_view bytes, int window = 22) {
  // On the way in, size is the room in the buffer; the encoder overwrites it with the number of
  // bytes written, which is why the buffer is cut to size afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, window, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The recorded size is kept apart from the stored bytes, so a test can make the two disagree or
// store a body that is not valid brotli.
struct StoredEntry {
  std::string key;
  std::string stored;
  uint64_t size;
};

// Entry whose body is the brotli stream of `content`.
inline StoredEntry compressed(std::string key, std::string_view content) {
  return {std::move(key), brotli(content), content.size()};
}

class HandBuiltTable {
 public:
  explicit HandBuiltTable(std::vector<StoredEntry> entries) : entries_(std::move(entries)) {
    std::vector<std::string_view> keys;
    for (const auto& e : entries_) keys.push_back(e.key);
    auto layout = build_perfect_hash(keys);
    EXPECT_TRUE(layout.ok());
    displacements_ = layout->displacements;
    slots_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      // Entries go where the hash layout puts them, not in list order: if slot_of_key[0] is 2, the
      // first entry lands in slot 2.
      slots_[layout->slot_of_key[i]] = {entries_[i].key, {entries_[i].stored, entries_[i].size}};
    }
    map_ = AssetMap{layout->seed, displacements_, slots_};
  }
  // table() hands out a pointer to map_, so this object must stay in place and outlive every table
  // taken from it.
  HandBuiltTable(const HandBuiltTable&) = delete;
  HandBuiltTable& operator=(const HandBuiltTable&) = delete;

  EmbeddedAssetTable table() const { return {&map_, {}, nullptr}; }

 private:
  std::vector<StoredEntry> entries_;
  std::vector<uint32_t> displacements_;
  std::vector<StaticMapSlot<StoredAsset>> slots_;
  AssetMap map_;
};

}  // namespace velmora::desktop::testing
