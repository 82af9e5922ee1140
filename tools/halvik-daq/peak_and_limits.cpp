/*
 * Updates the monitor's peak, valley and limit alarms from batches of samples, skipping each
 * sample that valid rejects: one with the alarm or not-finite flag, or one whose value is not
 * finite.
 */
#include "peak_and_limits.h"

#include <cmath>

#include "halvik_daq.h"

namespace cli {
namespace {

bool valid(double value, std::uint32_t flags) {
  return (flags & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) == 0 && std::isfinite(value);
}

}  // namespace

void PeakHold::add(std::span<const double> times, std::span<const double> values,
                   std::span<const std::uint32_t> flags) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!valid(values[i], flags[i])) continue;
    if (!peak_ || values[i] > peak_->value) peak_ = HeldValue{values[i], times[i]};
    if (!valley_ || values[i] < valley_->value) valley_ = HeldValue{values[i], times[i]};
  }
}

void PeakHold::reset() {
  peak_.reset();
  valley_.reset();
}

LimitAlarm::LimitAlarm(Side side, double limit, double hysteresis)
    : side_(side), limit_(limit), hysteresis_(hysteresis) {}

void LimitAlarm::add(std::span<const double> values, std::span<const std::uint32_t> flags) {
  const bool high = side_ == Side::kHigh;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!valid(v, flags[i])) continue;
    if (!active_) {
      if (high ? v >= limit_ : v <= limit_) {
        active_ = true;
        ++count_;
      }
    } else if (high ? v < limit_ - hysteresis_ : v > limit_ + hysteresis_) {
      active_ = false;
    }
  }
}

}  // namespace cli
