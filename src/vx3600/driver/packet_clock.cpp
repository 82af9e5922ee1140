#include "vx3600/driver/packet_clock.h"

#include <algorithm>
#include <stdexcept>

namespace halvik::vx3600 {
namespace {

// The clock ratio is measured from this much device time on.
constexpr double kMinRatioSeconds = 1.0;
constexpr std::uint64_t kMinMeasuredMs = 10;
// A late packet's period shrinks to absorb the difference over about this many packets.
constexpr double kCatchUpPackets = 8.0;

}  // namespace

void PacketClock::reset() { *this = PacketClock{}; }

void PacketClock::beginRead(double hostSeconds) { clockRatio_.closeDueWindow(hostSeconds); }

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
  }
  lastDeviceMs_ = deviceTimeMs;

  const double e = static_cast<double>(deviceElapsedMs_) / 1000.0;
  if (e >= kMinRatioSeconds) clockRatio_.observe((hostSeconds - hostOffsetSeconds_) / e, hostSeconds);
  const double ratio = clockRatio_.ratio();
  const double t = hostOffsetSeconds_ + e * ratio;
  const double p = slow || deviceElapsedMs_ < kMinMeasuredMs || sampleIndex == 0
                       ? 1.0 / rateHz
                       : e * ratio / static_cast<double>(sampleIndex);
  PacketPlacement placed;
  if (slow) {
    placed.anchor = t;
    nextSampleSeconds_ = t + points * p;
  } else {
    const double anchor = std::max(nextSampleSeconds_, t);
    const double q = std::max(p - (anchor - t) / (kCatchUpPackets * points), p / 4.0);
    placed.anchor = anchor;
    placed.period = q;
    nextSampleSeconds_ = anchor + points * q;
  }
  return placed;
}

}  // namespace halvik::vx3600
