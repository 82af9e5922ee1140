// Sample blocks of the stream, reused once nobody else holds them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/records.h"

namespace halvik::vx3600 {

// At the instrument's peak the Source hands out thousands of blocks a second, each a shared,
// immutable record with a sample vector and an id text of its own, and the reader lets go of
// them a moment later. The pool keeps the blocks it handed out and hands one out again only once
// its own reference is the last: whoever held it saw it unchanged for as long as they held it.
// Its vector and text keep their capacity, so a steady stream allocates nothing for its blocks.
class BlockPool {
 public:
  // Enough for one read of a full serial buffer (117 packets of 140 bytes).
  static constexpr std::size_t kDefaultCapacity = 128;

  explicit BlockPool(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A block that nobody else holds, every field at its default (vector and text emptied, their
  // capacity kept). Beyond the capacity, while every pooled block is held, a fresh unpooled one.
  std::shared_ptr<SampleBlock> take();

  std::size_t size() const { return blocks_.size(); }

 private:
  std::size_t capacity_;
  std::vector<std::shared_ptr<SampleBlock>> blocks_;
  std::size_t next_ = 0;  // where the search for a free block starts: the oldest handed out
};

}  // namespace halvik::vx3600
