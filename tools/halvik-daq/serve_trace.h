// What the live page draws and shows of one instrument, gathered from every sample read: the
// plot as min/max columns of a fixed time width (so that at 38400 Hz a one-sample spike still
// shows, and a page of any width merges columns into its pixels honestly), and the figures
// (latest value, peak, valley, flags seen). Plain data: the caller holds the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace cli {

// One column: the extremes of the valid values whose time lies in [time, time + width).
struct PlotColumn {
  std::uint64_t sequence = 0;  // 1, 2, ... in time order; the open (newest) column may still grow
  double time = 0.0;           // session seconds
  double min = 0.0;
  double max = 0.0;
};

// A value counts for the plot, the peak, the valley and the tare unless its sample carries the
// alarm or not-finite flag, or is not finite.
bool validSample(double value, std::uint32_t flags);

class LiveTrace {
 public:
  LiveTrace(double columnSeconds, std::size_t capacity);

  void add(std::span<const double> times, std::span<const double> values, std::span<const std::uint32_t> flags);
  // Forgets every column (a new acquisition run: its times start again at 0). Sequences go on.
  void clear();

  // The columns from sequence `from` on, oldest first, the open one last; from the oldest kept
  // when `from` is older. Pass the last sequence received to get the open column again.
  std::vector<PlotColumn> since(std::uint64_t from) const;
  double columnSeconds() const { return width_; }

 private:
  double width_;
  std::size_t capacity_;
  std::deque<PlotColumn> columns_;  // the newest is open
  std::int64_t openSlot_ = 0;       // floor(time / width) of the open column
  std::uint64_t nextSequence_ = 1;
};

// The figures beside the plot, since the last reset (a tare, a cleared tare, a new rate or the
// page's "reset"); flags seen since the acquisition began.
struct LiveFigures {
  std::uint64_t samples = 0;  // read since the acquisition began
  std::optional<double> latest;
  double latestTime = 0.0;
  std::uint32_t latestFlags = 0;
  std::optional<double> peak;
  std::optional<double> valley;
  std::uint32_t flagsSeen = 0;

  void add(std::span<const double> times, std::span<const double> values, std::span<const std::uint32_t> flags);
  void resetPeaks() {
    peak.reset();
    valley.reset();
  }
};

}  // namespace cli
