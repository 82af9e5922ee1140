/*
 * Smooths the host-to-device clock ratio: observe keeps the lowest in-range ratio of the open
 * window, and closeDueWindow folds it into the ratio once that window is a quarter second old.
 */
#include "vx3600/driver/clock_ratio.h"

#include <algorithm>
#include <cmath>

namespace halvik::vx3600 {

void ClockRatioSmoother::reset() { *this = ClockRatioSmoother{}; }

void ClockRatioSmoother::closeDueWindow(double hostSeconds) {
  if (windowPackets_ == 0 || hostSeconds - windowStart_ < kWindowSeconds) return;
  // The weight equals that of windowPackets_ successive 1 % updates: ten packets give 1 - 0.99^10
  // ≈ 0.096.
  const double weight = 1.0 - std::pow(1.0 - kWeightPerPacket, static_cast<double>(windowPackets_));
  ratio_ += (windowLowest_ - ratio_) * weight;
  windowPackets_ = 0;
}

void ClockRatioSmoother::observe(double ratio, double hostSeconds) {
  if (!(ratio > kLow && ratio < kHigh)) return;
  if (windowPackets_ == 0) {
    windowStart_ = hostSeconds;
    windowLowest_ = ratio;
  } else {
    windowLowest_ = std::min(windowLowest_, ratio);
  }
  ++windowPackets_;
}

}  // namespace halvik::vx3600
