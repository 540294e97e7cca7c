#pragma once

#include <cstddef>

namespace site {

// Free blocks of one size, linked through their first bytes, for pools that
// belong to one thread: taking and keeping one is a few instructions and no
// lock. The list keeps at most the number of blocks its owner allows.
class FreeBlockList {
 public:
  // A free block, or null when the list is empty.
  void* take() {
    if (head_ == nullptr) return nullptr;
    Block* block = head_;
    head_ = block->next;
    --count_;
    return block;
  }
  // False when the list holds `limit` blocks already: the caller frees it.
  bool keep(void* memory, std::size_t limit) {
    if (count_ >= limit) return false;
    auto* block = static_cast<Block*>(memory);
    block->next = head_;
    head_ = block;
    ++count_;
    return true;
  }
  std::size_t count() const { return count_; }
  // Hands every block to `release` and empties the list.
  template <class Release>
  void drain(Release release) {
    while (void* block = take()) release(block);
  }

 private:
  struct Block {
    Block* next;
  };
  Block* head_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace site
