// The companion (voltage) values of one electrical sample packet: the instrument's own value
// where it supplied one, else a value extrapolated beyond the electrical table's ends, else NaN,
// each with the block status flags it carries. Pure: packet and table in, values out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {

// Status of a value the instrument supplied itself: no flag.
inline constexpr std::uint32_t kCompanionSupplied = 0;

// The converter codes that are measurements: codes beyond them are its saturation values.
struct LiveCodeRange {
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
};

struct CompanionValues {
  std::array<double, kSampleMaxCodes> volts{};            // nanovolts; NaN where none
  std::array<std::uint32_t, kSampleMaxCodes> status{};  // kCompanionSupplied, kBlockOutsideElectricalRange
                                                        // or kBlockUnusableSamples
};

// Values of the packet's first `points` (at most kSampleMaxCodes) samples. `table` holds the
// electrical table's points (input: code, value: microvolts, in rising code order, at least
// two) when it applies to this packet, else null. Inside the table's range only the
// instrument's own values count: the host does not interpolate what the instrument withheld.
CompanionValues companionValues(const SampleFrame& packet, std::uint32_t points,
                                const std::vector<CalibrationPoint>* table, LiveCodeRange live);

}  // namespace halvik::vx3600
