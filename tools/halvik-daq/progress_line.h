// The progress line of each instrument of a recording, and the achieved-rate meter behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace cli {

struct ProgressFigures {
  std::string name;
  double elapsedSeconds = 0.0;
  std::uint64_t samples = 0;  // read from the session
  double rateHz = 0.0;        // achieved lately
  double nominalRateHz = 0.0;
  std::uint64_t dropped = 0;  // by the SDK (its buffer overflowed)
  std::uint64_t lost = 0;     // by the recorder (the writer fell behind)
  std::size_t backlog = 0;    // samples waiting for the writer
  bool finished = false;
  bool failed = false;
  std::optional<std::uint64_t> captures;  // with a trigger: captures so far
};

// "HV36A0042  12.5 s  59904 samples  4800.0 Hz  dropped 0  backlog 120 (0.03 s)", then
// "  captures 3" with a trigger, then
// "  LOST 1200 (writer behind)" when the recorder lost samples, then "  FAILED" when the
// instrument's session failed, or "  done" once it finished.
std::string progressLine(const ProgressFigures& f);

// Samples per second over roughly the last second of host time.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateMeter(Clock::duration window = std::chrono::seconds(1)) : window_(window) {}
  // Records the running total at `now` and returns the rate over the window (0 until two
  // readings lie apart).
  double update(Clock::time_point now, std::uint64_t total);

 private:
  Clock::duration window_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> readings_;
};

}  // namespace cli
