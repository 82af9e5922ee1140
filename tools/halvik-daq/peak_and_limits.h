// What `halvik-daq monitor` holds beyond the last second: the peak and the valley since the start
// (or the last reset), and limit alarms that count each excursion past a limit once. Pure, so
// they are tested as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace cli {

// A held value and the sample time it was seen at.
struct HeldValue {
  double value = 0.0;
  double time = 0.0;
};

// The largest and smallest valid values (alarm and not-finite samples do not count) since it was
// made or reset; the first of equal values is kept.
class PeakHold {
 public:
  void add(std::span<const double> times, std::span<const double> values, std::span<const std::uint32_t> flags);
  void reset();
  const std::optional<HeldValue>& peak() const { return peak_; }
  const std::optional<HeldValue>& valley() const { return valley_; }

 private:
  std::optional<HeldValue> peak_;
  std::optional<HeldValue> valley_;
};

// A high limit (value >= limit) or a low one (value <= limit), with hysteresis: an excursion
// begins at the first valid sample at or past the limit and ends at the first valid sample more
// than the hysteresis back inside; each excursion is counted once, so noise around the limit
// smaller than the hysteresis counts as one.
class LimitAlarm {
 public:
  enum class Side { kHigh, kLow };

  LimitAlarm(Side side, double limit, double hysteresis);

  void add(std::span<const double> values, std::span<const std::uint32_t> flags);
  // Forgets the count; an excursion under way stays under way (and uncounted).
  void resetCount() { count_ = 0; }

  Side side() const { return side_; }
  double limit() const { return limit_; }
  double hysteresis() const { return hysteresis_; }
  bool active() const { return active_; }
  std::uint64_t count() const { return count_; }

 private:
  Side side_;
  double limit_;
  double hysteresis_;
  bool active_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace cli
