/*
 * Folds each read into two summaries for the live page. LiveTrace buckets valid values into
 * fixed-width time columns that keep only min and max, in a deque whose oldest column drops out
 * when full. LiveFigures keeps the sample count, the latest sample, the peak, the valley and the
 * union of flags. Both take three parallel spans and use only their shortest length. Neither
 * locks, so the caller serializes add, clear and since.
 */
#include "serve_trace.h"

#include <algorithm>
#include <cmath>

#include "halvik_daq.h"

namespace cli {

// A finite value is still excluded when its flags carry alarm or not-finite.
bool validSample(double value, std::uint32_t flags) {
  return std::isfinite(value) && (flags & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) == 0;
}

// A capacity of at least 1 keeps add's pop_front from running on an empty deque.
LiveTrace::LiveTrace(double columnSeconds, std::size_t capacity)
    : width_(columnSeconds), capacity_(std::max<std::size_t>(capacity, 1)) {}

void LiveTrace::add(std::span<const double> times, std::span<const double> values,
                    std::span<const std::uint32_t> flags) {
  const std::size_t n = std::min({times.size(), values.size(), flags.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // A non-finite time is skipped as well, since it cannot name a column.
    if (!validSample(v, flags[i]) || !std::isfinite(times[i])) continue;
    // With a width of 0.01 s, a time of 0.237 gives slot 23, which is the column starting at 0.23
    // s; floor sends -0.005 to slot -1.
    const auto slot = static_cast<std::int64_t>(std::floor(times[i] / width_));
    // A sample of the open column, or of an older one (times that stepped back): kept in the
    // open column rather than reopening history.
    if (!columns_.empty() && slot <= openSlot_) {
      PlotColumn& c = columns_.back();
      c.min = std::min(c.min, v);
      c.max = std::max(c.max, v);
      continue;
    }
    // Only the front is ever removed and each push takes the next sequence, so the kept sequences
    // stay consecutive.
    if (columns_.size() == capacity_) columns_.pop_front();
    columns_.push_back({nextSequence_++, static_cast<double>(slot) * width_, v, v});
    openSlot_ = slot;
  }
}

// openSlot_ is left as it is, because add opens a fresh column whenever columns_ is empty.
void LiveTrace::clear() { columns_.clear(); }

std::vector<PlotColumn> LiveTrace::since(std::uint64_t from) const {
  std::vector<PlotColumn> out;
  if (columns_.empty() || from > columns_.back().sequence) return out;
  const std::uint64_t first = columns_.front().sequence;
  // Sequences are consecutive, so from minus the front's sequence is an index. With columns 5..9,
  // from 7 skips 2 and returns 7, 8, 9, while from 3 returns all of them.
  const std::size_t skip = from > first ? static_cast<std::size_t>(from - first) : 0;
  out.assign(columns_.begin() + static_cast<std::ptrdiff_t>(skip), columns_.end());
  return out;
}

void LiveFigures::add(std::span<const double> times, std::span<const double> values,
                      std::span<const std::uint32_t> flags) {
  const std::size_t n = std::min({times.size(), values.size(), flags.size()});
  // An empty read returns early, so values[n - 1] below never underflows and latest stays
  // unchanged.
  if (n == 0) return;
  samples += n;
  for (std::size_t i = 0; i < n; ++i) {
    // Flags of invalid samples are gathered too, before the validity check.
    flagsSeen |= flags[i];
    if (!validSample(values[i], flags[i])) continue;
    if (!peak || values[i] > *peak) peak = values[i];
    if (!valley || values[i] < *valley) valley = values[i];
  }
  // The latest value is the read's last sample even when it is invalid.
  latest = values[n - 1];
  latestTime = times[n - 1];
  latestFlags = flags[n - 1];
}

}  // namespace cli
