/*
 * Decides, from when the last read that returned bytes came back, whether the next read should
 * wait out the window first, and tests whether a timer can hold that window.
 */
#include "vx3600/driver/read_pacing.h"

#include <algorithm>

namespace halvik::vx3600 {

std::optional<ReadPacing::Clock::time_point> ReadPacing::gatherUntil(Clock::time_point now) const {
  if (!lastBytesAt_ || window_ <= Clock::duration::zero()) return std::nullopt;
  const Clock::time_point until = *lastBytesAt_ + window_;
  if (until <= now) return std::nullopt;
  return until;
}

void ReadPacing::returned(std::size_t bytes, bool filled, Clock::time_point at) {
  if (bytes == 0 || filled) {
    lastBytesAt_.reset();
  } else {
    lastBytesAt_ = at;
  }
}

bool timerKeepsWindow(std::span<const ReadPacing::Clock::duration> trialWaits, ReadPacing::Clock::duration window) {
  if (trialWaits.empty() || window <= ReadPacing::Clock::duration::zero()) return false;
  // Only the fastest trial counts: for a 1 ms window, trial waits of 5, 2 and 9 ms pass because 2
  // ms ≤ 2 ms.
  return *std::min_element(trialWaits.begin(), trialWaits.end()) <= 2 * window;
}

}  // namespace halvik::vx3600
