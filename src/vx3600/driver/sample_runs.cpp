/*
 * Splits status values into maximal runs of equal neighbours, e.g. 5,5,7 gives [0,2) and [2,3).
 */
#include "vx3600/driver/sample_runs.h"

#include <algorithm>

namespace halvik::vx3600 {

SampleRuns statusRuns(std::span<const std::uint32_t> status) {
  SampleRuns out;
  // The cap keeps count inside runs.
  const auto n = static_cast<std::uint32_t>(std::min(status.size(), kSampleMaxCodes));
  for (std::uint32_t a = 0; a < n;) {
    std::uint32_t b = a + 1;
    while (b < n && status[b] == status[a]) ++b;
    out.runs[out.count++] = SampleRun{a, b};
    a = b;
  }
  return out;
}

}  // namespace halvik::vx3600
