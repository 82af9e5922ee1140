/*
 * Accessors of SampleBlock: size and raw reads over either storage, and the scale input, which for
 * electrical scales is the nanovolt companion read in microvolts. Also the over-range test, which
 * combines scale and electrical-range bits, and per-sample timestamps.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include "core/records.h"
#include "core/scale_model.h"

namespace halvik {
namespace {

constexpr std::uint32_t kOutsideElectricalRangeBit = kBlockOutsideElectricalRange;
constexpr double kNanovoltsPerMicrovolt = 1000.0;

}  // namespace

std::size_t SampleBlock::size() const {
  return std::visit([](const auto& values) { return values.size(); }, samples);
}

double SampleBlock::rawAt(std::size_t index) const {
  return std::visit(
      [index](const auto& values) {
        if (index >= values.size()) throw std::out_of_range("Sample index out of range");
        return static_cast<double>(values[index]);
      },
      samples);
}

double SampleBlock::scaleInputAt(std::size_t index, const ScaleModel& scale) const {
  // Checked against this block even for electrical input so that a bad index never passes silently.
  if (index >= size()) throw std::out_of_range("Sample index out of range");
  if (!scale.electricalInput) return rawAt(index);
  // Without a companion an electrical scale gets NaN, never raw codes taken as microvolts; 2500 nV
  // in the companion reads as 2.5 µV.
  if (!companion) return std::numeric_limits<double>::quiet_NaN();
  return companion->rawAt(index) / kNanovoltsPerMicrovolt;
}

bool SampleBlock::outsideScale(double input, const ScaleModel& scale) const {
  if (outsideCalibration(input, scale)) return true;
  // This block's own electrical-range bit counts only for a scale without points; an electrical
  // scale follows its companion's bit.
  if (scale.points.empty() && (status & kOutsideElectricalRangeBit) != 0) return true;
  if (scale.electricalInput && companion) return (companion->status & kOutsideElectricalRangeBit) != 0;
  return false;
}

double SampleBlock::secondsAt(std::size_t index) const {
  const std::uint64_t offset = index;
  const bool indexOverflows = offset > std::numeric_limits<std::uint64_t>::max() - firstIndex;
  double t = 0.0;
  if (samplePeriod) {
    if (!timeAnchor) throw std::runtime_error("Sample period requires time anchor");
    if (indexOverflows) throw std::runtime_error("Sample index overflow");
    const double period = *samplePeriod;
    if (!std::isfinite(period) || period <= 0.0) throw std::runtime_error("Invalid sample period");
    t = *timeAnchor + period * static_cast<double>(offset);
  } else {
    if (indexOverflows) throw std::runtime_error("Sample index overflow");
    const double hz = sampleRate.hertz();
    // With an anchor, time counts from the anchor; without one, it counts from index 0: firstIndex
    // 1000 and index 24 at 1000 Hz give 1.024 s. hertz() throws on an invalid rate.
    t = timeAnchor ? *timeAnchor + static_cast<double>(offset) / hz
                   : static_cast<double>(firstIndex + offset) / hz;
  }
  if (!std::isfinite(t) || t < 0.0) throw std::runtime_error("Invalid sample timestamp");
  return t;
}

}  // namespace halvik
