#include "vx3600/driver/packet_clock.h"

#include <algorithm>
#include <stdexcept>

namespace halvik::vx3600 {
namespace {

// The clock ratio is measured over at least this much device time.
constexpr double kMinRatioSeconds = 1.0;
// The ratio is measured from the most promptly delivered packet of this much device time, so
// from this much later at the latest.
constexpr double kOriginSearchSeconds = 0.25;
// Before this much device time the millisecond rounding would put up to 1 % of noise into a
// measured period: the nominal one is used.
constexpr std::uint64_t kMinMeasuredMs = 100;
// A real difference between prediction and packet time is absorbed over about this many packets.
constexpr double kCatchUpPackets = 8.0;
// Resolution of the device time.
constexpr double kDeviceTickSeconds = 0.001;
// The ratio the times use follows the smoothed one with this time constant (host seconds).
constexpr double kRatioSlewSeconds = 1.0;
// ... for the part of a move of the times up to this much; beyond it, at once ...
constexpr double kSlewedMoveSeconds = 0.0001;
// ... except that, from this much measured device time on, the times move later by at most
// kMaxRise seconds per host second.
constexpr double kRiseLimitFromSeconds = 2.0;
constexpr double kMaxRise = 0.002;

}  // namespace

void PacketClock::DevicePeriod::add(double index, double ms) {
  // Running means and co-moments (Welford): no sums of squares that lose their precision
  // over days of samples.
  packets += 1.0;
  const double di = index - meanIndex;
  meanIndex += di / packets;
  meanMs += (ms - meanMs) / packets;
  indexSpread += di * (index - meanIndex);
  comoment += di * (ms - meanMs);
}

std::optional<double> PacketClock::DevicePeriod::msPerSample() const {
  if (!(indexSpread > 0.0)) return std::nullopt;
  return comoment / indexSpread;
}

void PacketClock::reset() { *this = PacketClock{}; }

void PacketClock::beginRead(double hostSeconds) { clockRatio_.closeDueWindow(hostSeconds); }

double PacketClock::slewRatio(double deviceSeconds, double hostSeconds, bool limitRise) {
  // A packet's time is e × ratio, so a change of the ratio by d moves it by e × d at once: a
  // new window's lowest ratio, differing by the variation of the most prompt delivery (tens of
  // microseconds), would move every later time by that much in one step, seconds into the run,
  // and a step up is a long sample step. Following the ratio with a lag spreads such a move
  // over the packets of about a second. A larger move is a real difference (a device clock
  // that runs fast or slow, found once the ratio is first measured): it is taken at once, as
  // far as the lag's share. Once the ratio has been measured for a while, a rise by more than
  // the lag's share is no longer news of the device clock but of packets that all came late
  // (a host catching up slowly after a stall longer than a window): the times then move later
  // slowly only, and back at once when the prompt packets return.
  const double target = clockRatio_.ratio();
  if (!lastHostSeconds_) {
    appliedRatio_ = target;
  } else {
    const double before = appliedRatio_;
    const double most = deviceSeconds > 0.0 ? kSlewedMoveSeconds / deviceSeconds : 0.0;
    appliedRatio_ = std::clamp(appliedRatio_, target - most, target + most);
    const double elapsed = std::max(hostSeconds - *lastHostSeconds_, 0.0);
    appliedRatio_ += (target - appliedRatio_) * std::min(elapsed / kRatioSlewSeconds, 1.0);
    if (limitRise && deviceSeconds > 0.0) {
      appliedRatio_ = std::min(appliedRatio_, before + kMaxRise * elapsed / deviceSeconds);
    }
  }
  lastHostSeconds_ = hostSeconds;
  return appliedRatio_;
}

PacketPlacement PacketClock::place(std::uint32_t deviceTimeMs, double hostSeconds, double rateHz, std::uint32_t points,
                                   std::uint64_t sampleIndex) {
  const bool slow = rateHz < kFastRateHz;
  if (slow && points != 1) throw std::runtime_error("VX3600 低速采样包的有效点数异常，无法确定样点时间");
  if (lastDeviceMs_) {
    // Signed difference, so that the device counter may wrap.
    const auto d = static_cast<std::int32_t>(deviceTimeMs - *lastDeviceMs_);
    if (d < 0 || (d == 0 && slow)) throw std::runtime_error("VX3600 设备时间戳重复或倒退，采集已中断");
    deviceElapsedMs_ += static_cast<std::uint64_t>(d);
  } else {
    hostOffsetSeconds_ = hostSeconds;
    ratioOriginSeconds_ = hostSeconds;
  }
  lastDeviceMs_ = deviceTimeMs;

  const double e = static_cast<double>(deviceElapsedMs_) / 1000.0;
  if (e < kOriginSearchSeconds &&
      hostSeconds - e < ratioOriginSeconds_ - static_cast<double>(ratioOriginMs_) / 1000.0) {
    // The ratio is measured from the most promptly delivered packet of the first quarter second
    // (the lowest host time for its device time, the ratio still taken as 1), not from the first
    // packet: a first packet that waited in the port would otherwise enter the ratio, which
    // would move every time by the wait a second later and lean the period for many more.
    ratioOriginSeconds_ = hostSeconds;
    ratioOriginMs_ = deviceElapsedMs_;
  }
  const double measured = static_cast<double>(deviceElapsedMs_ - ratioOriginMs_) / 1000.0;
  if (measured >= kMinRatioSeconds) clockRatio_.observe((hostSeconds - ratioOriginSeconds_) / measured, hostSeconds);
  const double ratio = slewRatio(e, hostSeconds, measured >= kRiseLimitFromSeconds);
  const double t = hostOffsetSeconds_ + e * ratio;

  PacketPlacement placed;
  if (slow) {
    placed.anchor = t;
    nextSampleSeconds_ = t + points / rateHz;
    return placed;
  }
  devicePeriod_.add(static_cast<double>(sampleIndex), static_cast<double>(deviceElapsedMs_));
  const std::optional<double> msPerSample = devicePeriod_.msPerSample();
  const double p = deviceElapsedMs_ < kMinMeasuredMs || sampleIndex == 0 || !msPerSample || !(*msPerSample > 0.0)
                       ? 1.0 / rateHz
                       : *msPerSample / 1000.0 * ratio;
  const double anchor = std::max(nextSampleSeconds_, t);
  // Only what lies beyond the device time's resolution is a difference to absorb.
  const double ahead = std::max(anchor - t - kDeviceTickSeconds * ratio, 0.0);
  const double q = std::max(p - ahead / (kCatchUpPackets * points), p / 4.0);
  placed.anchor = anchor;
  placed.period = q;
  nextSampleSeconds_ = anchor + points * q;
  return placed;
}

}  // namespace halvik::vx3600
