// Smoothing of the host-to-device clock ratio from the arrival times of sample packets.
#pragma once

#include <cstdint>

namespace halvik::vx3600 {

// A packet can reach the host late (it waited in the port's queue while the host was busy,
// or came in a burst with others) but never early. Ratios taken from late arrivals are too
// high by the delay over the elapsed device time, so averaging every packet's ratio makes
// the sample times follow the host's lag. This keeps, per quarter second of host time, only
// the lowest ratio seen (the most promptly delivered packet) and folds it into the smoothed
// ratio with the weight all of that window's packets would have had (1 % each).
class ClockRatioSmoother {
 public:
  static constexpr double kLow = 0.95;  // ratios outside (kLow, kHigh) are ignored
  static constexpr double kHigh = 1.05;
  static constexpr double kWeightPerPacket = 0.01;
  static constexpr double kWindowSeconds = 0.25;

  // Back to a ratio of 1 with nothing observed, as at the start of an acquisition.
  void reset();

  // Folds in a window that has lasted kWindowSeconds by `hostSeconds`. Called before the
  // packets of one read are observed, so that a burst read at once lands in one window
  // together with its last, promptly delivered packet.
  void closeDueWindow(double hostSeconds);

  // One packet's ratio of host to device time, observed at `hostSeconds`.
  void observe(double ratio, double hostSeconds);

  double ratio() const { return ratio_; }

 private:
  double ratio_ = 1.0;
  double windowStart_ = 0.0;
  double windowLowest_ = 0.0;
  std::uint64_t windowPackets_ = 0;
};

}  // namespace halvik::vx3600
