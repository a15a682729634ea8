// Reading the embedded asset table: brotli decompression of one body per request, nothing cached.
#include "desktop/src/assets/asset_table.h"

#include "base/brotli_library.h"

namespace velmora::desktop {

// Reads asset bodies out of compile-time tables and gathers the policy hashes of a page. get finds
// a slot by its key, then brotli_decompress fills a buffer of the recorded size in one decoder
// call; the result counts only if the stream ended, the input was used up and the buffer is
// exactly full. The decoder is destroyed before that outcome is returned, so failure and success
// both free it. Null table pointers behave like empty tables.
std::optional<std::string> brotli_decompress(std::string_view compressed, uint64_t expected_size) {
  if (expected_size > SIZE_MAX / 2) return std::nullopt;
  std::string out(static_cast<size_t>(expected_size), '\0');
  const BrotliLibrary& library = brotli();
  BrotliDecoderState* state = library.BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  size_t available_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t available_out = out.size();
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
  BrotliDecoderResult r =
      library.BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
  // A body that grows past its recorded size asks for more output and is refused.
  bool whole = r == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0 && available_out == 0;
  library.BrotliDecoderDestroyInstance(state);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  if (!assets) return std::nullopt;
  const StoredAsset* stored = assets->find(key);
  if (!stored) return std::nullopt;
  return brotli_decompress(stored->compressed, stored->size);
}

std::vector<AssetEntry> EmbeddedAssetTable::iterate() const {
  std::vector<AssetEntry> entries;
  if (!assets) return entries;
  entries.reserve(assets->slots.size());
  // The entries are views into the table, so listing decompresses and copies no body.
  for (const auto& slot : assets->slots) entries.push_back({slot.key, slot.value.compressed});
  return entries;
}

std::vector<PolicyHash> EmbeddedAssetTable::page_hashes_for(std::string_view page_key) const {
  std::vector<PolicyHash> hashes(script_hashes.begin(), script_hashes.end());
  // A page without a list of its own still gets the shared script hashes; a hash present in both
  // lists appears twice.
  if (page_hashes) {
    if (const auto* own = page_hashes->find(page_key)) hashes.insert(hashes.end(), own->begin(), own->end());
  }
  return hashes;
}

}  // namespace velmora::desktop
