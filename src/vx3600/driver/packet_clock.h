// Sample times of timed sample packets: from each packet's device time (whole milliseconds of
// the instrument's clock) and its arrival on the host, the host-clock time of its first sample
// and the spacing of its samples. Pure: the caller supplies the host time.
#pragma once

#include <cstdint>
#include <optional>

#include "vx3600/driver/clock_ratio.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600 {

// Where one packet's samples lie on the host clock, in seconds since acquisition start.
struct PacketPlacement {
  double anchor = 0.0;           // time of the packet's first sample
  std::optional<double> period;  // seconds between its samples; none below kFastRateHz
};

// A packet's host time is t = the first packet's host time + the device time elapsed since
// the first packet × the smoothed host-to-device clock ratio (ClockRatioSmoother), measured from
// the most promptly delivered packet of the first quarter second. The ratio t uses follows the
// smoothed one with a lag of about a second, so that t moves smoothly when the ratio does, and
// once it has been measured for two seconds t moves later by at most 2 ms per second: a
// window of only late packets is a host catching up, not a slower device. From kFastRateHz on, a
// packet's samples continue where the previous packet's ended, spaced by the mean period
// measured so far, and never before t. The device time counts whole milliseconds, so t lies up
// to one millisecond (one tick) before the packet's true time: only a prediction more than one
// tick after t is a real difference, which a shortened period absorbs over about eight packets.
class PacketClock {
 public:
  // Below this rate a packet holds one sample, placed on its own device time.
  static constexpr double kFastRateHz = vx3600::kFastRateHz;

  // Forgets every packet, as at the start of an acquisition.
  void reset();

  // A read begins at `hostSeconds`: folds in the clock-ratio window that is due, before the
  // packets of this read are placed, so that a burst stays in one window.
  void beginRead(double hostSeconds);

  // Places one packet of `points` samples whose first sample has the index `sampleIndex`,
  // stamped `deviceTimeMs` by the instrument and handled at `hostSeconds`. Throws
  // std::runtime_error when a slow-rate packet holds other than one sample, or when the
  // device time repeats below kFastRateHz or goes backwards; nothing is changed then.
  PacketPlacement place(std::uint32_t deviceTimeMs, double hostSeconds, double rateHz, std::uint32_t points,
                        std::uint64_t sampleIndex);

  // The host-to-device clock ratio the latest packet was placed with.
  double ratio() const { return appliedRatio_; }

 private:
  // Device milliseconds per sample: the least-squares slope of the packets' elapsed device
  // times over their first sample indices. Unlike the elapsed time of the last packet over
  // its index, the millisecond rounding of the first and the last packet does not bias it.
  struct DevicePeriod {
    double packets = 0.0;
    double meanIndex = 0.0;
    double meanMs = 0.0;
    double indexSpread = 0.0;  // sum of squared index deviations
    double comoment = 0.0;     // sum of index deviation × elapsed-time deviation
    void add(double index, double ms);
    std::optional<double> msPerSample() const;
  };

  std::optional<std::uint32_t> lastDeviceMs_;
  std::uint64_t deviceElapsedMs_ = 0;
  double hostOffsetSeconds_ = 0.0;   // host time of the first packet
  double ratioOriginSeconds_ = 0.0;  // host time of the packet the ratio is measured from
  std::uint64_t ratioOriginMs_ = 0;  // its device time since the first packet
  double nextSampleSeconds_ = 0.0;
  // Moves the ratio the times use toward the smoothed one, by the host time elapsed since the
  // previous packet, and returns it; `deviceSeconds` is the packet's device time since the
  // first; `limitRise`: the times may move later only slowly.
  double slewRatio(double deviceSeconds, double hostSeconds, bool limitRise);

  ClockRatioSmoother clockRatio_;
  double appliedRatio_ = 1.0;              // the smoothed ratio, followed with a lag
  std::optional<double> lastHostSeconds_;  // host time of the previous packet
  DevicePeriod devicePeriod_;
};

}  // namespace halvik::vx3600
