/*
 * Turns the monitor's state into printable text. MonitorWindow keeps a deque of timestamped
 * samples trimmed to the last seconds_ of sample time and summarises the valid ones. flagNames,
 * rangeBar and the small formatters render the pieces. monitorScreen assembles the screen's lines
 * from a MonitorView that the caller fills from a window summary, peak and valley values, and
 * limit alarms.
 */
#include "monitor_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "halvik_daq.h"

namespace cli {
namespace {

constexpr std::size_t kBarWidth = 41;

struct FlagName {
  std::uint32_t bit;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {HALVIK_DAQ_FLAG_ALARM, "alarm"},           {HALVIK_DAQ_FLAG_DISCONTINUITY, "gap"},
    {HALVIK_DAQ_FLAG_SIMULATED, "simulated"},   {HALVIK_DAQ_FLAG_OUT_OF_RANGE, "out of range"},
    {HALVIK_DAQ_FLAG_NOT_FINITE, "not finite"},
};

std::string format(const char* pattern, double v) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, v);
  return text;
}

std::string number(const std::optional<double>& v) { return v ? format("%.6g", *v) : "-"; }

// "612.345 N at 12.410 s", or "-" before any valid value.
std::string held(const std::optional<HeldValue>& h, const std::string& unit) {
  return h ? format("%.6g", h->value) + unit + " at " + format("%.3f s", h->time) : "-";
}

// "high 900 N  3 times  ABOVE"
std::string limitText(const LimitAlarm& a, const std::string& unit) {
  const bool high = a.side() == LimitAlarm::Side::kHigh;
  std::string text = std::string(high ? "high " : "low ") + format("%.6g", a.limit()) + unit + "  " +
                     std::to_string(a.count()) + (a.count() == 1 ? " time" : " times");
  if (a.active()) text += high ? "  ABOVE" : "  BELOW";
  return text;
}

}  // namespace

void MonitorWindow::add(std::span<const double> times, std::span<const double> values,
                        std::span<const std::uint32_t> flags) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    // A sample is valid only if it carries neither the alarm nor the not-finite flag and its value
    // is finite. Invalid samples still enter the window, so count and latest include them. The
    // values and flags spans are indexed by the times span's positions, so they must be at least
    // as long.
    const bool valid =
        (flags[i] & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) == 0 && std::isfinite(values[i]);
    samples_.push_back({times[i], values[i], valid});
    flagsSeen_ |= flags[i];
  }
  if (samples_.empty()) return;
  const double newest = samples_.back().time;
  while (!samples_.empty() && samples_.front().time <= newest - seconds_) samples_.pop_front();
}

MonitorWindow::Summary MonitorWindow::summary() const {
  Summary s;
  s.flagsSeen = flagsSeen_;
  s.count = samples_.size();
  if (samples_.empty()) return s;
  s.latest = samples_.back().value;
  s.latestValid = samples_.back().valid;
  // Starting from +inf and -inf lets any valid value replace them. When no value is valid, min,
  // max and mean stay empty rather than showing these.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  double sum = 0.0;
  std::size_t n = 0;
  for (const Entry& e : samples_) {
    if (!e.valid) continue;
    lo = std::min(lo, e.value);
    hi = std::max(hi, e.value);
    sum += e.value;
    ++n;
  }
  if (n > 0) {
    s.min = lo;
    s.max = hi;
    s.mean = sum / static_cast<double>(n);
  }
  return s;
}

std::string flagNames(std::uint32_t flags) {
  if (flags == 0) return "none";
  std::string text;
  for (const FlagName& f : kFlagNames) {
    if ((flags & f.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += f.name;
    // Named bits are cleared as they are printed, so whatever is left over is shown once, in
    // hexadecimal, after the names.
    flags &= ~f.bit;
  }
  if (flags != 0) {
    char other[32];
    std::snprintf(other, sizeof other, "0x%x", static_cast<unsigned>(flags));
    text += (text.empty() ? "" : ", ") + std::string(other);
  }
  return text;
}

std::string rangeBar(double value, double range, std::size_t width) {
  std::string bar(width, ' ');
  // A width below 3, a range that is zero, negative or NaN, or a value that is not finite all give
  // an all-blank bar.
  if (width < 3 || !(range > 0) || !std::isfinite(value)) return bar;
  // As many cells on each side of zero; an even width leaves its last cell blank.
  const std::size_t half = (width - 1) / 2;
  const std::size_t zero = half;
  const double cells =
      std::clamp(value / range * static_cast<double>(half), -static_cast<double>(half), static_cast<double>(half));
  // Worked example with width 41: half and zero are both 20. A value of 0.5 with range 1 gives 10
  // cells, so cells 21 to 30 become '#'. A value of 2 clamps to 20 cells and fills 21 to 40.
  const long long reach = std::llround(cells);
  for (long long i = 1; i <= (reach < 0 ? -reach : reach); ++i) {
    bar[static_cast<std::size_t>(static_cast<long long>(zero) + (reach < 0 ? -i : i))] = '#';
  }
  bar[zero] = '|';
  // The end marks overwrite the outermost cell, which the clamp has already filled whenever the
  // value lies beyond the range.
  if (value > range) bar[zero + half] = '>';
  if (value < -range) bar[zero - half] = '<';
  return bar;
}

std::vector<std::string> monitorScreen(const MonitorView& v) {
  const MonitorWindow::Summary& w = v.window;
  const std::string unit = v.unit.empty() ? "" : " " + v.unit;
  std::vector<std::string> lines;
  lines.push_back("halvik-daq monitor: " + v.title);
  lines.push_back("");
  std::string value = number(w.latest) + unit;
  if (w.latest && !w.latestValid) value += "  (invalid)";
  lines.push_back("  value        " + value);
  lines.push_back("  last second  min " + number(w.min) + "  max " + number(w.max) + "  mean " + number(w.mean) + unit +
                  "  (" + std::to_string(w.count) + " samples)");
  lines.push_back("  rate         " + format("%.1f Hz", v.rateHz) + " (nominal " + format("%g Hz)", v.nominalRateHz));
  lines.push_back("  dropped      " + std::to_string(v.dropped) + "    invalid " + std::to_string(v.invalid));
  lines.push_back("  flags seen   " + flagNames(w.flagsSeen));
  lines.push_back("  tare         " + format("%.6g", v.tare) + unit);
  lines.push_back("  peak         " + held(v.peak, unit) + "    valley " + held(v.valley, unit));
  const bool alarm = std::any_of(v.limits.begin(), v.limits.end(), [](const LimitAlarm& a) { return a.active(); });
  if (v.limits.empty()) {
    lines.push_back("  limits       none set");
  } else {
    std::string text;
    for (const LimitAlarm& a : v.limits) text += (text.empty() ? "" : "    ") + limitText(a, unit);
    // Without a bar to colour, the limits themselves show the alarm.
    const bool colour = alarm && !(v.range && *v.range > 0);
    lines.push_back("  limits       " + (colour ? kAlarmColour + text + kPlainColour : text));
  }
  if (v.range && *v.range > 0) {
    // An absent or invalid latest value draws the bar at zero. The percentage is of the full
    // scale, so 450 against a range of 900 reads 50.0 %.
    const double shown = w.latest && w.latestValid ? *w.latest : 0.0;
    const std::string bar = rangeBar(shown, *v.range, kBarWidth);
    lines.push_back("  range        " + format("%.6g", -*v.range) + " [" +
                    (alarm ? kAlarmColour + bar + kPlainColour : bar) + "] " + format("%.6g", *v.range) + unit +
                    "  " + format("%.1f %%", shown / *v.range * 100));
  } else {
    lines.push_back("  range        no nameplate range for these values");
  }
  lines.push_back("");
  lines.push_back("  t tare   c clear tare   r reset peak, valley and limit counts   q quit");
  lines.push_back(v.message.empty() ? "" : "  " + v.message);
  return lines;
}

}  // namespace cli
