/*
 * Formats one instrument's figures as a single status line, and measures an achieved sample rate
 * from running totals over a sliding window of host time. RateMeter's result is the kind of figure
 * ProgressFigures carries in rateHz.
 */
#include "progress_line.h"

#include <cstdio>

namespace cli {

std::string progressLine(const ProgressFigures& f) {
  char text[256];
  // A zero or negative nominal rate gives 0 s instead of dividing by zero; for example, a backlog
  // of 120 at 4800 Hz shows 0.03 s.
  const double backlogSeconds = f.nominalRateHz > 0 ? static_cast<double>(f.backlog) / f.nominalRateHz : 0.0;
  std::snprintf(text, sizeof text, "%s  %.1f s  %llu samples  %.1f Hz  dropped %llu  backlog %zu (%.2f s)",
                f.name.c_str(), f.elapsedSeconds, static_cast<unsigned long long>(f.samples), f.rateHz,
                static_cast<unsigned long long>(f.dropped), f.backlog, backlogSeconds);
  std::string line = text;
  // Only a recording with a trigger sets captures, so only such a recording gets this part.
  if (f.captures) line += "  captures " + std::to_string(*f.captures);
  if (f.lost > 0) {
    std::snprintf(text, sizeof text, "  LOST %llu (writer behind)", static_cast<unsigned long long>(f.lost));
    line += text;
  }
  // A failure takes precedence over finished, so a session that both failed and finished shows
  // FAILED.
  if (f.failed) {
    line += "  FAILED";
  } else if (f.finished) {
    line += "  done";
  }
  return line;
}

double RateMeter::update(Clock::time_point now, std::uint64_t total) {
  readings_.emplace_back(now, total);
  // Keep one reading at or before the window's start, so the span covers the whole window.
  while (readings_.size() > 2 && now - readings_[1].first >= window_) readings_.pop_front();
  const auto& [then, before] = readings_.front();
  const double span = std::chrono::duration<double>(now - then).count();
  // On the first call the only reading is `now` itself, so the span is 0 and the rate is 0.
  return span > 0 ? static_cast<double>(total - before) / span : 0.0;
}

}  // namespace cli
