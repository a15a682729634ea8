// Many short texts kept back to back in a few large blocks, for reads of many rows at once: one
// allocation per block instead of one per text. Views stay valid while the arena lives, moves included.
// Blocks start small and double up to the large size, so a read of a few rows (a small drive's scan on
// every cycle) never maps and clears a whole huge page.
#pragma once

#include <algorithm>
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
    next_block_ = std::exchange(other.next_block_, kFirstBlockSize);
    return *this;
  }

  // Room for `size` bytes the caller fills; never moved afterwards.
  char* allocate(size_t size) {
    if (size > capacity_ - used_) {
      // A text too large for a shared block gets one of its own; the open block stays open.
      if (size > kBlockSize / 4) return add_block(size);
      capacity_ = std::max(next_block_, size);
      open_ = add_block(capacity_);
      used_ = 0;
      next_block_ = std::min(next_block_ * 2, kBlockSize);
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
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;

  // Blocks under the bulk threshold come from the ordinary heap.
  struct FreeBlock {
    size_t size = 0;
    void operator()(char* block) const noexcept {
      if (size >= kBulkThreshold)
        free_bulk(block, size);
      else
        ::operator delete(block);
    }
  };

  char* add_block(size_t size) {
    void* block = size >= kBulkThreshold ? allocate_bulk(size) : ::operator new(size);
    blocks_.emplace_back(static_cast<char*>(block), FreeBlock{size});
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char, FreeBlock>> blocks_;
  char* open_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t next_block_ = kFirstBlockSize;
};

}  // namespace velmora
