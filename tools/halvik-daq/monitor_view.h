// What `halvik-daq monitor` shows: the figures of the last second of samples, and the screen's
// text drawn from them. No terminal and no session here, so both are tested as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peak_and_limits.h"

namespace cli {

// The newest value and the min/max/mean of the valid values over the last `seconds` of sample time.
class MonitorWindow {
 public:
  explicit MonitorWindow(double seconds = 1.0) : seconds_(seconds) {}

  void add(std::span<const double> times, std::span<const double> values, std::span<const std::uint32_t> flags);
  // Forgets the window (after a tare the values before it are on another zero); flags seen stay.
  void clear() { samples_.clear(); }

  struct Summary {
    std::optional<double> latest;  // the newest value, valid or not
    bool latestValid = false;
    std::optional<double> min, max, mean;  // none without a valid value in the window
    std::size_t count = 0;                 // samples in the window
    std::uint32_t flagsSeen = 0;           // every flag since the start
  };
  Summary summary() const;

 private:
  struct Entry {
    double time;
    double value;
    bool valid;
  };
  double seconds_;
  std::deque<Entry> samples_;
  std::uint32_t flagsSeen_ = 0;
};

// "none", or the names of the set HALVIK_DAQ_FLAG_* bits ("alarm, gap, simulated, out of range,
// not finite"), then any other bits in hexadecimal.
std::string flagNames(std::uint32_t flags);

// A bar of `width` cells over -range .. +range with its zero ('|') in the middle, filled with '#'
// from zero to the value; '<' or '>' at the end when the value lies beyond the range.
std::string rangeBar(double value, double range, std::size_t width);

struct MonitorView {
  std::string title;  // "HV36A0042 on /dev/pts/4, firmware 1.0.3"
  std::string unit;
  MonitorWindow::Summary window;
  double rateHz = 0.0;
  double nominalRateHz = 0.0;
  std::uint64_t dropped = 0;
  std::uint64_t invalid = 0;
  double tare = 0.0;
  std::optional<double> range;  // the nameplate's full scale, in the values' unit
  std::optional<HeldValue> peak;    // since the start or the last reset
  std::optional<HeldValue> valley;
  std::vector<LimitAlarm> limits;  // --limit-high, --limit-low
  std::string message;             // the outcome of the last key
};

// Turns text red on the terminal, and back.
inline constexpr const char* kAlarmColour = "\x1b[31m";
inline constexpr const char* kPlainColour = "\x1b[0m";

// The screen's lines. While a value is at or past a limit the bar (or, without one, the limits
// line) is drawn in kAlarmColour.
std::vector<std::string> monitorScreen(const MonitorView& view);

}  // namespace cli
