#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/runtime/free_block_list.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {

// Fixed-size byte blocks for connection, response and copy buffers, kept on
// one worker's free lists so that taking and returning one needs no lock.
// Every block is a plain heap block, so one taken on one thread may be kept
// or freed on another.
inline constexpr std::size_t connectionBufferSize = 4096;
inline constexpr std::size_t responseBufferSize = 2048;
inline constexpr std::size_t copyBufferSize = 32768;

// One worker's free blocks, one list per size.
class BufferPools {
 public:
  struct FreeList : FreeBlockList {
    ~FreeList();
  };
  FreeList* forSize(std::size_t size) {
    switch (size) {
      case connectionBufferSize: return &connection_;
      case responseBufferSize: return &response_;
      case copyBufferSize: return &copy_;
      default: return nullptr;
    }
  }

 private:
  FreeList connection_;
  FreeList response_;
  FreeList copy_;
};

}  // namespace site
