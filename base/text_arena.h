// Many short texts kept back to back in a few large blocks, for reads of many rows at once: one
// allocation per block instead of one per text. Views stay valid while the arena lives, moves included.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora {

class TextArena {
 public:
  // Room for `size` bytes the caller fills; never moved afterwards.
  char* allocate(size_t size) {
    if (size > capacity_ - used_) {
      const size_t block = size > kBlockSize / 4 ? size : kBlockSize;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
      // A text too large for a shared block gets one of its own; the open block stays open.
      if (block != kBlockSize) return blocks_.back().get();
      used_ = 0;
      capacity_ = block;
      open_ = blocks_.back().get();
    }
    char* out = open_ + used_;
    used_ += size;
    return out;
  }

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* out = allocate(text.size());
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
  }

 private:
  static constexpr size_t kBlockSize = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* open_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

}  // namespace velmora
