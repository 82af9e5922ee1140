// Runs of equal status in one packet: a packet whose companion values differ in status is
// handed out as one block per run, so that a block's status holds for each of its samples.
// Pure and allocation-free.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {

// Samples [first, end) of the packet.
struct SampleRun {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  bool operator==(const SampleRun&) const = default;
};

struct SampleRuns {
  std::array<SampleRun, kSampleMaxCodes> runs{};
  std::uint32_t count = 0;
  const SampleRun* begin() const { return runs.data(); }
  const SampleRun* end() const { return runs.data() + count; }
};

// The maximal runs of equal neighbouring statuses, in order, covering every status (at most
// kSampleMaxCodes of them); none for no statuses.
SampleRuns statusRuns(std::span<const std::uint32_t> status);

}  // namespace halvik::vx3600
