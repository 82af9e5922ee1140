// Finds where samples were lost in one instrument's stream, as rows for the recording's gap table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "batch_queue.h"
#include "recording_sink.h"

namespace cli {

class GapTracker {
 public:
  explicit GapTracker(double sampleRateHz) : rate_(sampleRateHz) {}

  // The gaps before and inside `batch`, whose first sample is stored at `firstIndex`:
  // - the recorder's own loss (batch.lostBefore), counted exactly;
  // - the SDK's HALVIK_DAQ_FLAG_DISCONTINUITY, which marks every sample of a block that follows
  //   a loss: one row where a flagged run begins or the time steps over missing samples, the
  //   count estimated from the time step (0 when it cannot be told).
  std::vector<GapRow> scan(const SampleBatch& batch, std::uint64_t firstIndex);

 private:
  // Samples missing between the previous sample and one at `time`, from the time step.
  std::uint64_t missingBefore(double time) const;

  double rate_;
  std::optional<double> previousTime_;
  bool previousFlagged_ = false;
};

}  // namespace cli
