#include "vx3600/driver/block_pool.h"

#include <cstdint>
#include <variant>

namespace halvik::vx3600 {
namespace {

void resetKeepingCapacity(SampleBlock& block) {
  block.channelId.clear();
  block.firstIndex = 0;
  block.sampleRate = SampleRate{};
  block.status = 0;
  std::visit([](auto& samples) { samples.clear(); }, block.samples);
  block.timeAnchor.reset();
  block.deviceTimeMs.reset();
  block.samplePeriod.reset();
  block.companion.reset();
}

}  // namespace

std::shared_ptr<SampleBlock> BlockPool::take() {
  for (std::size_t tried = 0; tried < blocks_.size(); ++tried) {
    const std::size_t i = (next_ + tried) % blocks_.size();
    if (blocks_[i].use_count() != 1) continue;
    // Our own reference first: its increment of the shared count (acquire-release in GCC's
    // library) reads the last holder's release, so whatever that holder did with the block
    // happens before the block is refilled.
    std::shared_ptr<SampleBlock> block = blocks_[i];
    next_ = (i + 1) % blocks_.size();
    resetKeepingCapacity(*block);
    return block;
  }
  auto block = std::make_shared<SampleBlock>();
  if (blocks_.size() < capacity_) {
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next_), block);
    next_ = (next_ + 1) % blocks_.size();
  }
  return block;
}

}  // namespace halvik::vx3600
