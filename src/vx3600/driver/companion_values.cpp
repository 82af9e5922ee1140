/*
 * Computes the companion voltage of each sample in one electrical packet. A sample gets the
 * instrument's own value when its valid bit is set and the packet has no alarm. Otherwise a live
 * code beyond the table's ends gets a straight-line extrapolation from the two outermost points.
 * Everything else stays NaN, flagged unusable.
 */
#include "vx3600/driver/companion_values.h"

#include <limits>

namespace halvik::vx3600 {
namespace {

// Nanovolts on the line through two table points (microvolts).
double extrapolate(const CalibrationPoint& a, const CalibrationPoint& b, double code) {
  // Microvolts times 1000 gives nanovolts: points (100, 10) and (200, 20) at code 300 give 30 µV,
  // returned as 30000.
  return (a.value + (b.value - a.value) * (code - a.input) / (b.input - a.input)) * 1000.0;
}

}  // namespace

CompanionValues companionValues(const SampleFrame& packet, std::uint32_t points,
                                const std::vector<CalibrationPoint>* table, LiveCodeRange live) {
  CompanionValues out;
  out.volts.fill(std::numeric_limits<double>::quiet_NaN());
  out.status.fill(kBlockUnusableSamples);
  for (std::uint32_t i = 0; i < points && i < kSampleMaxCodes; ++i) {
    const std::int32_t code = packet.codes[i];
    // Only the first kElectricalMaxCodes samples can carry an instrument value; later ones can
    // only be extrapolated.
    if (i < kElectricalMaxCodes && ((packet.validMask >> i) & 1u) != 0 && !packet.alarm()) {
      out.volts[i] = static_cast<double>(packet.companion[i]);
      out.status[i] = kCompanionSupplied;
    } else if (table != nullptr && code >= live.lowest && code <= live.highest) {
      const std::vector<CalibrationPoint>& pts = *table;
      const double c = static_cast<double>(code);
      // A code inside the table's range sets nothing here, so it keeps NaN and
      // kBlockUnusableSamples.
      if (c < pts.front().input) {
        out.volts[i] = extrapolate(pts[0], pts[1], c);
        out.status[i] = kBlockOutsideElectricalRange;
      } else if (c > pts.back().input) {
        out.volts[i] = extrapolate(pts[pts.size() - 2], pts.back(), c);
        out.status[i] = kBlockOutsideElectricalRange;
      }
    }
  }
  return out;
}

}  // namespace halvik::vx3600
