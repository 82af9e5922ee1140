/*
 * Thins a series by keeping its first and last points and, for each of (maxPoints - 2) / 2 equal
 * buckets over the interior, the lowest and highest y in their original order. For 10 points and
 * maxPoints 6, buckets cover 1..4 and 5..8. emit folds the flagged and breakBefore marks of
 * skipped points into the next kept one.
 */
#include "core/peak_envelope.h"

#include <algorithm>
#include <stdexcept>

namespace halvik {

std::vector<PlotPoint> peakEnvelope(std::span<const PlotPoint> points, std::size_t maxPoints) {
  if (maxPoints < 4) throw std::invalid_argument("Envelope needs at least four points");
  if (maxPoints >= points.size()) return {points.begin(), points.end()};

  std::vector<PlotPoint> out;
  out.reserve(maxPoints);
  std::size_t lastEmitted = 0;
  // Carries the flags of the points skipped since the previous emitted one.
  const auto emit = [&](std::size_t index) {
    PlotPoint p = points[index];
    bool skippedBreak = false;
    const std::size_t from = out.empty() ? index : lastEmitted + 1;
    for (std::size_t i = from; i < index; ++i) {
      p.flagged = p.flagged || points[i].flagged;
      skippedBreak = skippedBreak || points[i].breakBefore;
    }
    // A break is added only when the last kept point lacks one; out is non-empty here because
    // skipped points imply an earlier emit.
    if (skippedBreak && !out.back().breakBefore) p.breakBefore = true;
    out.push_back(p);
    lastEmitted = index;
  };

  emit(0);
  const std::size_t interior = points.size() - 2;
  const std::size_t buckets = (maxPoints - 2) / 2;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t first = b * interior / buckets + 1;
    const std::size_t last = (b + 1) * interior / buckets;
    std::size_t low = first;
    std::size_t high = first;
    for (std::size_t i = first + 1; i <= last; ++i) {
      if (points[i].y < points[low].y) low = i;
      if (points[i].y > points[high].y) high = i;
    }
    emit(std::min(low, high));
    if (low != high) emit(std::max(low, high));
  }
  emit(points.size() - 1);
  return out;
}

}  // namespace halvik
