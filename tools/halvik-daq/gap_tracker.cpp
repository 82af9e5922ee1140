/*
 * Turns one instrument's stream of sample batches into gap rows. The last sample's time and its
 * discontinuity flag are kept between calls, so a gap that falls between two batches is still
 * found. Batches must therefore be passed to scan in stream order.
 */
#include "gap_tracker.h"

#include <cmath>

#include "halvik_daq.h"

namespace cli {

std::uint64_t GapTracker::missingBefore(double time) const {
  if (!previousTime_ || !(rate_ > 0)) return 0;
  // The time step is rounded to whole sample periods so that small jitter is absorbed. For
  // example, at 1000 Hz a previous time of 1.000 and a time of 1.004 give 4 steps, which means 3
  // samples are missing; a step of 1 or less gives 0.
  const double steps = std::round((time - *previousTime_) * rate_);
  return steps > 1 ? static_cast<std::uint64_t>(steps) - 1 : 0;
}

std::vector<GapRow> GapTracker::scan(const SampleBatch& batch, std::uint64_t firstIndex) {
  std::vector<GapRow> rows;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const double t = batch.times[i];
    const bool flagged = (batch.flags[i] & HALVIK_DAQ_FLAG_DISCONTINUITY) != 0;
    std::uint64_t missing = missingBefore(t);
    if (i == 0 && batch.lostBefore > 0) {
      rows.push_back({firstIndex, t, batch.lostBefore, GapSource::kRecorder});
      // What the time step shows beyond the recorder's own loss was lost before it reached us.
      missing = missing > batch.lostBefore ? missing - batch.lostBefore : 0;
      if (missing > 0) rows.push_back({firstIndex, t, missing, GapSource::kAcquisition});
    } else if (flagged && (!previousFlagged_ || missing > 0)) {
      rows.push_back({firstIndex + i, t, missing, GapSource::kAcquisition});
    }
    previousTime_ = t;
    previousFlagged_ = flagged;
  }
  return rows;
}

}  // namespace cli
