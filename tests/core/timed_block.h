// A raw block of four samples at a given first index and rate, without time anchor or period.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace halvik::test {

inline SampleBlock timedBlock(std::uint64_t firstIndex, SampleRate rate = {4800, 1}) {
  SampleBlock block;
  block.channelId = "dev/ch1";
  block.firstIndex = firstIndex;
  block.sampleRate = rate;
  block.samples = std::vector<std::int32_t>(4, 0);
  return block;
}

}  // namespace halvik::test
