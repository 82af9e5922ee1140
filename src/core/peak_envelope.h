// Thinning of a plot series that keeps its peaks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/records.h"

namespace halvik {

// Thins a plot series to at most maxPoints while keeping each bucket's extremes.
// Throws std::invalid_argument when maxPoints < 4.
std::vector<PlotPoint> peakEnvelope(std::span<const PlotPoint> points, std::size_t maxPoints);

}  // namespace halvik
