// Many short texts kept back to back in a few large blocks, for reads of many rows at once: one
// allocation per block instead of one per text. Views stay valid while the arena lives, moves included.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bulk_memory.h"

namespace velmora {

class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    open_ = std::exchange(other.open_, nullptr);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // Room for `size` bytes the caller fills; never moved afterwards.
  char* allocate(size_t size) {
    if (size > capacity_ - used_) {
      // A text too large for a shared block gets one of its own; the open block stays open.
      if (size > kBlockSize / 4) return add_block(size);
      open_ = add_block(kBlockSize);
      used_ = 0;
      capacity_ = kBlockSize;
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
  static constexpr size_t kBlockSize = size_t{2} << 20;

  struct FreeBlock {
    size_t size = 0;
    void operator()(char* block) const noexcept { free_bulk(block, size); }
  };

  char* add_block(size_t size) {
    blocks_.emplace_back(static_cast<char*>(allocate_bulk(size)), FreeBlock{size});
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char, FreeBlock>> blocks_;
  char* open_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

}  // namespace velmora
