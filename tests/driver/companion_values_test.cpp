// Companion (voltage) values of one electrical packet: the instrument's own values, the
// extrapolation beyond the table's ends, NaN elsewhere, and the flag each value carries.
#include "vx3600/driver/companion_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

using halvik::CalibrationPoint;
using halvik::kBlockOutsideElectricalRange;
using halvik::kBlockUnusableSamples;
using halvik::vx3600::companionValues;
using halvik::vx3600::kCompanionSupplied;
using halvik::vx3600::LiveCodeRange;
using halvik::vx3600::SampleFrame;

// Codes beyond -5000..5000 count as saturated and never get a value, while live codes past the
// table's ends are extrapolated.
constexpr LiveCodeRange kLive{-5000, 5000};
// Codes 0..1000 span 0..2 µV, 1000..2000 span 2..6 µV.
const std::vector<CalibrationPoint> kTable{{0.0, 0.0}, {1000.0, 2.0}, {2000.0, 6.0}};

struct Case {
  const char* label;
  std::int32_t code;
  // Together with count, decides whether the instrument's companion value is used.
  bool supplied;  // its bit in the packet's mask is set
  bool alarm;
  bool withTable;
  // Expected value in nanovolts, while the table's volts are in µV.
  std::optional<double> nanovolts;  // none: NaN
  std::uint32_t status;
};

// Worked numbers: the first segment rises 2 µV per 1000 codes, so -500 gives -1 µV, written -1000,
// and -5000 gives -10000; the last rises 4 µV per 1000, so 2500 gives 8000 and 5000 gives 18000. A
// withheld code inside the table, even at a point, gets NaN rather than an interpolation. A
// supplied sample passes its raw 777 through with or without a table.
const Case kCases[] = {
    {"the instrument's own value", 1500, true, false, true, 777.0, kCompanionSupplied},
    {"the instrument's own value without a table", 1500, true, false, false, 777.0, kCompanionSupplied},
    {"withheld inside the table: no interpolation", 1500, false, false, true, std::nullopt, kBlockUnusableSamples},
    {"withheld at the table's first point", 0, false, false, true, std::nullopt, kBlockUnusableSamples},
    {"below the table: the first segment's line", -500, false, false, true, -1000.0, kBlockOutsideElectricalRange},
    {"above the table: the last segment's line", 2500, false, false, true, 8000.0, kBlockOutsideElectricalRange},
    {"lowest live code", -5000, false, false, true, -10000.0, kBlockOutsideElectricalRange},
    {"highest live code", 5000, false, false, true, 18000.0, kBlockOutsideElectricalRange},
    {"saturated low", -5001, false, false, true, std::nullopt, kBlockUnusableSamples},
    {"saturated high", 5001, false, false, true, std::nullopt, kBlockUnusableSamples},
    {"beyond the table without one", 2500, false, false, false, std::nullopt, kBlockUnusableSamples},
    {"alarm voids the instrument's value", 1500, true, true, false, std::nullopt, kBlockUnusableSamples},
};

TEST(CompanionValues, EachSampleGetsItsValueAndFlag) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    SampleFrame packet;
    packet.electrical = true;
    packet.count = 3;
    // The sample under test sits between two supplied neighbours, which must stay untouched.
    packet.codes = {};
    packet.codes[0] = 10;
    packet.codes[1] = c.code;
    packet.codes[2] = 20;
    packet.companion[0] = 11;
    packet.companion[1] = 777;
    packet.companion[2] = 22;
    // 0b101 clears only the middle sample's bit, so its neighbours stay supplied in every case.
    packet.validMask = c.supplied ? 0b111 : 0b101;
    // The alarm bit sits in the packet header rather than per sample, so the neighbours are
    // checked only when it is clear.
    packet.header = c.alarm ? halvik::vx3600::kSampleAlarmBit : 0;

    // 3 is the number of points asked for; the no-table cases pass a null table pointer.
    const auto out = companionValues(packet, 3, c.withTable ? &kTable : nullptr, kLive);
    if (c.nanovolts) {
      EXPECT_DOUBLE_EQ(out.volts[1], *c.nanovolts);
    } else {
      EXPECT_TRUE(std::isnan(out.volts[1])) << out.volts[1];
    }
    EXPECT_EQ(out.status[1], c.status);
    if (!c.alarm) {
      EXPECT_EQ(out.volts[0], 11.0);
      EXPECT_EQ(out.volts[2], 22.0);
      EXPECT_EQ(out.status[0], kCompanionSupplied);
      EXPECT_EQ(out.status[2], kCompanionSupplied);
    }
  }
}

TEST(CompanionValues, SamplesBeyondThePacketsCountAreUnusable) {
  SampleFrame packet;
  packet.electrical = true;
  packet.count = 2;
  // Its mask bit is clear and it lies past count, so extrapolation must not apply.
  packet.codes[2] = 2500;  // would extrapolate, but lies beyond the points asked for
  packet.validMask = 0b11;
  const auto out = companionValues(packet, 2, &kTable, kLive);
  EXPECT_EQ(out.status[0], kCompanionSupplied);
  EXPECT_EQ(out.status[1], kCompanionSupplied);
  // Index 2 is past the two points asked for, so it is unusable and NaN although 2500 would
  // extrapolate to 8000.
  EXPECT_EQ(out.status[2], kBlockUnusableSamples);
  EXPECT_TRUE(std::isnan(out.volts[2]));
}

}  // namespace
