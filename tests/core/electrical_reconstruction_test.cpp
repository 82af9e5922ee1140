/*
 * Tests how a raw channel's integer converter codes are rebuilt into a derived voltage block
 * through a device electrical table, along with the checks around that rebuild. isVoltageCompanion
 * decides whether a voltage block lines up with its raw block sample for sample and in timing.
 * reconstructElectricalVoltage interpolates the codes in fixed point, outputs nanovolts, and flags
 * saturated, source-marked, out-of-range or overflowing samples. canReconstructElectricalVoltage
 * checks whether a device-supplied voltage block equals that rebuild. The Reconstruction fixture
 * sets up a 4800 Hz, gain 32 channel whose table maps ±8,000,000 codes to ±50,000 µV.
 */
#include "core/electrical_reconstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "timed_block.h"

namespace halvik {
namespace {

using test::timedBlock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

// ---- isVoltageCompanion ----

SampleBlock voltageOf(const SampleBlock& raw) {
  // Copying the raw block keeps its index, rate and timing; only the id and the samples change,
  // and the samples become doubles.
  SampleBlock v = raw;
  v.channelId = raw.channelId + "/voltage";
  v.samples = std::vector<double>(raw.size(), 0.0);
  return v;
}

TEST(IsVoltageCompanion, RequiresTheSamePositionsRateAndTiming) {
  SampleBlock raw = timedBlock(100);
  raw.timeAnchor = 1.0;
  raw.deviceTimeMs = 5000;
  const SampleBlock voltage = voltageOf(raw);
  EXPECT_TRUE(isVoltageCompanion(raw, voltage));
  SampleBlock sameRateOtherFraction = voltage;
  sameRateOtherFraction.sampleRate = {9600, 2};
  // Rates are compared as fractions, so 9600/2 matches 4800/1.
  EXPECT_TRUE(isVoltageCompanion(raw, sameRateOtherFraction));

  struct Case {
    const char* name;
    void (*change)(SampleBlock&);
  };
  const Case cases[] = {
      {"other channel", [](SampleBlock& v) { v.channelId = "dev/ch2/voltage"; }},
      {"no suffix", [](SampleBlock& v) { v.channelId = "dev/ch1"; }},
      {"other first index", [](SampleBlock& v) { v.firstIndex = 101; }},
      {"other count", [](SampleBlock& v) { v.samples = std::vector<double>(5, 0.0); }},
      {"other rate", [](SampleBlock& v) { v.sampleRate = {2400, 1}; }},
      {"anchor missing", [](SampleBlock& v) { v.timeAnchor.reset(); }},
      {"other anchor", [](SampleBlock& v) { v.timeAnchor = 1.5; }},
      {"period only on one", [](SampleBlock& v) { v.samplePeriod = 0.001; }},
      {"device time missing", [](SampleBlock& v) { v.deviceTimeMs.reset(); }},
      {"other device time", [](SampleBlock& v) { v.deviceTimeMs = 5001; }},
  };
  // Each case changes one field of an otherwise matching copy, so any single difference must
  // disqualify it, including a period present on only one side.
  for (const Case& c : cases) {
    SampleBlock changed = voltage;
    c.change(changed);
    EXPECT_FALSE(isVoltageCompanion(raw, changed)) << c.name;
  }
}

// ---- reconstructElectricalVoltage ----

class Reconstruction : public ::testing::Test {
 protected:
  ChannelDescriptor rawChannel;
  ChannelDescriptor voltageChannel;

  void SetUp() override {
    rawChannel.id = "dev/ch1";
    // Rate and gain must match the profile below (4800 Hz is 4,800,000 mHz, gain 32), or
    // reconstruction returns null.
    rawChannel.settings = {SampleRate{4800, 1}, 32, true};
    voltageChannel.id = "dev/ch1/voltage";
    voltageChannel.derived = true;
    voltageChannel.electricalVoltage = true;
    DeviceElectricalProfile profile;
    profile.gain = 32;
    profile.rateMillihertz = 4800000;
    profile.points = {{-8000000, -50000}, {0, 0}, {8000000, 50000}};  // codes -> microvolts
    voltageChannel.electrical = profile;
  }

  void setTable(std::vector<CalibrationPoint> points) { voltageChannel.electrical->points = std::move(points); }

  SampleBlock rawBlock(std::vector<std::int32_t> codes, std::uint32_t status = 0) const {
    SampleBlock b;
    b.channelId = rawChannel.id;
    // A nonzero first index makes it visible that the rebuilt block copies the index.
    b.firstIndex = 960;
    b.sampleRate = {4800, 1};
    b.status = status;
    b.samples = std::move(codes);
    return b;
  }

  SampleBlockPtr rebuild(std::vector<std::int32_t> codes, std::uint32_t status = 0) const {
    return reconstructElectricalVoltage(rawBlock(std::move(codes), status), rawChannel, voltageChannel);
  }

  static const std::vector<double>& values(const SampleBlockPtr& block) {
    return std::get<std::vector<double>>(block->samples);
  }
};

TEST_F(Reconstruction, InterpolatesInFixedPointWithTruncationTowardZero) {
  const SampleBlockPtr block = rebuild({0, 1000, 1, -1, 8000000, -8000000});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->status, 0u);
  // 1000 codes of 8e6 codes per 50000 µV: 6250 nV. One code is 6.25 nV, truncated to 6.
  // Minus one code is interpolated up from the lower point: -5e7 + 49999993 = -7.
  const std::vector<double> expected = {0, 6250, 6, -7, 50000000, -50000000};
  // The table endpoints come back exactly: 8,000,000 codes give 50,000 µV, which is 50,000,000 nV.
  EXPECT_EQ(values(block), expected);
}

TEST_F(Reconstruction, TruncatesFallingSegmentsTowardZero) {
  setTable({{0, 0}, {1000, -10.001}});  // Y = -10001 nV
  const SampleBlockPtr block = rebuild({1, 500});
  ASSERT_TRUE(block);
  // -10001 * 256 / 256000 = -10.001 -> -10 (not -11); -10001 / 2 = -5000.5 -> -5000.
  EXPECT_EQ(values(block), (std::vector<double>{-10, -5000}));
}

TEST_F(Reconstruction, CopiesTheTimingOfTheRawBlock) {
  SampleBlock raw = rawBlock({0, 1000}, 3);
  raw.timeAnchor = 0.2;
  raw.deviceTimeMs = 123456;
  raw.samplePeriod = 1.0 / 4800;
  // A companion on the raw block must not be carried into the rebuilt block.
  raw.companion = std::make_shared<SampleBlock>();
  const SampleBlockPtr block = reconstructElectricalVoltage(raw, rawChannel, voltageChannel);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->channelId, "dev/ch1/voltage");
  EXPECT_EQ(block->firstIndex, 960u);
  EXPECT_EQ(block->sampleRate.numerator, 4800u);
  EXPECT_EQ(block->timeAnchor, raw.timeAnchor);
  EXPECT_EQ(block->deviceTimeMs, raw.deviceTimeMs);
  EXPECT_EQ(block->samplePeriod, raw.samplePeriod);
  EXPECT_EQ(block->companion, nullptr);
  // The rebuilt block passes the same alignment rules tested in IsVoltageCompanion above.
  EXPECT_TRUE(isVoltageCompanion(raw, *block));
}

TEST_F(Reconstruction, SaturatedCodesAndSourceFaultsAreUnusable) {
  // Bits above the low byte do not spoil the samples and are not carried.
  const SampleBlockPtr high = rebuild({1000}, 0x100u);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->status, 0u);
  EXPECT_EQ(values(high)[0], 6250.0);

  // This table spans the full signed 24-bit code range, and only the two extreme codes count as
  // saturated; one code inside either extreme still converts.
  setTable({{-8388608, -50000}, {8388607, 50000}});
  const SampleBlockPtr block = rebuild({8388607, 8388606, -8388608, -8388607});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->status, kBlockUnusableSamples);
  EXPECT_TRUE(std::isnan(values(block)[0]));
  EXPECT_FALSE(std::isnan(values(block)[1]));
  EXPECT_TRUE(std::isnan(values(block)[2]));
  EXPECT_FALSE(std::isnan(values(block)[3]));

  // Any source bit in the low byte spoils every sample; only bits 0 to 2 are carried.
  for (const std::uint32_t status : {1u, 4u, 0x80u, 0x8Fu}) {
    const SampleBlockPtr faulty = rebuild({0, 1000}, status);
    ASSERT_TRUE(faulty);
    // Source bits 0 to 2 pass through and the unusable flag is added; for example, 0x8F gives 7
    // plus the flag, and 0x80 gives only the flag.
    EXPECT_EQ(faulty->status, (status & 7u) | kBlockUnusableSamples) << status;
    EXPECT_TRUE(std::isnan(values(faulty)[0]));
    EXPECT_TRUE(std::isnan(values(faulty)[1]));
  }
}

TEST_F(Reconstruction, ExtrapolatesOutsideTheTableAndFlagsIt) {
  // The slope of 50,000,000 nV per 8,000,000 codes is 6.25 nV per code, so -8,100,000 codes extend
  // the first segment to -50,625,000 nV.
  const SampleBlockPtr below = rebuild({-8100000});
  ASSERT_TRUE(below);
  EXPECT_EQ(below->status, kBlockOutsideElectricalRange);
  EXPECT_DOUBLE_EQ(values(below)[0], -50625000.0);  // from the first two points
  const SampleBlockPtr above = rebuild({8100000, 0});
  ASSERT_TRUE(above);
  EXPECT_EQ(above->status, kBlockOutsideElectricalRange);
  EXPECT_DOUBLE_EQ(values(above)[0], 50625000.0);  // from the last two points
  EXPECT_EQ(values(above)[1], 0.0);
  // The two flags combine: 8,100,000 lies beyond the table, and 8,388,607 is a saturated code.
  const SampleBlockPtr both = rebuild({8100000, 8388607});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, kBlockOutsideElectricalRange | kBlockUnusableSamples);
}

TEST_F(Reconstruction, ResultsBeyond32BitsAreUnusable) {
  // 8,000,000 codes map to about 2.86e9 nV, which is over 2^31 (about 2.15e9), so that sample is
  // NaN; 100 codes give about 35,763 nV and stay valid.
  setTable({{0, 0}, {8388606, 3000000}});  // 3 V at the top: beyond 2^31 nV
  const SampleBlockPtr block = rebuild({8000000, 100});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->status, kBlockUnusableSamples);
  EXPECT_TRUE(std::isnan(values(block)[0]));
  EXPECT_FALSE(std::isnan(values(block)[1]));
}

TEST_F(Reconstruction, WideTablesDoNotOverflowTheIntermediateProduct) {
  // Over the whole converter range the product (Y(k)-Y(k-1)) * (C-X(k-1)) exceeds 2^63.
  setTable({{-8388608, -2500000}, {8388607, 2500000}});
  // Inputs carry 256 fixed-point steps per code (as in -10001 * 256 / 256000 above), so the
  // product here reaches 5e9 × 8,388,608 × 256, about 1.07e19. Code 0 lands 149 nV above zero
  // because 2.5e9 / 16,777,215 is about 149.01, truncated.
  const SampleBlockPtr wide = rebuild({0, 1000});
  ASSERT_TRUE(wide);
  EXPECT_EQ(values(wide), (std::vector<double>{149, 298172}));

  // Table values near the 64-bit limits of the fixed-point form still interpolate exactly.
  setTable({{-3.5e16, -9e15}, {3.5e16, 9e15}});
  const SampleBlockPtr extreme = rebuild({0});
  ASSERT_TRUE(extreme);
  EXPECT_EQ(extreme->status, 0u);
  EXPECT_EQ(values(extreme)[0], 0.0);
}

TEST_F(Reconstruction, IsNullWhenNotApplicable) {
  struct Case {
    const char* name;
    void (*change)(ChannelDescriptor& raw, ChannelDescriptor& voltage, SampleBlock& block);
  };
  const Case cases[] = {
      {"block of another channel", [](ChannelDescriptor&, ChannelDescriptor&, SampleBlock& b) { b.channelId = "x"; }},
      {"voltage channel of another channel",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.id = "dev/ch2/voltage"; }},
      {"not an electrical-voltage channel",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electricalVoltage = false; }},
      {"no electrical profile", [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical.reset(); }},
      {"samples are doubles",
       [](ChannelDescriptor&, ChannelDescriptor&, SampleBlock& b) { b.samples = std::vector<double>{0.0}; }},
      {"no samples",
       [](ChannelDescriptor&, ChannelDescriptor&, SampleBlock& b) { b.samples = std::vector<std::int32_t>{}; }},
      {"one table point",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points.resize(1); }},
      {"table at another gain", [](ChannelDescriptor& r, ChannelDescriptor&, SampleBlock&) { r.settings.gain = 16; }},
      {"table at another rate",
       [](ChannelDescriptor& r, ChannelDescriptor&, SampleBlock&) { r.settings.sampleRate = {2400, 1}; }},
      {"invalid channel rate",
       [](ChannelDescriptor& r, ChannelDescriptor&, SampleBlock&) { r.settings.sampleRate = {0, 1}; }},
      {"rate too large for millihertz",
       [](ChannelDescriptor& r, ChannelDescriptor&, SampleBlock&) { r.settings.sampleRate = {kMaxIndex, 1}; }},
      {"NaN table input",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[1].input = kNaN; }},
      {"infinite table value",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[1].value = kInf; }},
      {"inputs equal in fixed point",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) {
         // 0.001 code is less than one fixed-point step of 1/256, so both inputs become the same
         // fixed-point value.
         v.electrical->points = {{0, 0}, {0.001, 1}};
       }},
      {"inputs falling",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[2].input = -1; }},
      {"value beyond 64-bit nanovolts",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[2].value = 1e16; }},
      {"input beyond 64-bit fixed point",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[2].input = 4e16; }},
  };
  // Each case breaks one precondition on fresh copies, and the expected result is null rather than
  // an exception.
  for (const Case& c : cases) {
    ChannelDescriptor raw = rawChannel;
    ChannelDescriptor voltage = voltageChannel;
    SampleBlock block = rawBlock({0, 1000});
    c.change(raw, voltage, block);
    EXPECT_EQ(reconstructElectricalVoltage(block, raw, voltage), nullptr) << c.name;
  }
}

TEST_F(Reconstruction, RateIndependentTablesIgnoreTheChannelRate) {
  // Without the rate-independence flag, a 2400 Hz channel cannot use a 4800 Hz table.
  rawChannel.settings.sampleRate = {2400, 1};
  EXPECT_EQ(rebuild({1000}), nullptr);
  voltageChannel.electricalRateIndependent = true;
  const SampleBlockPtr block = rebuild({1000});
  ASSERT_TRUE(block);
  EXPECT_EQ(values(block)[0], 6250.0);
  // The table's rate is matched in whole millihertz.
  voltageChannel.electricalRateIndependent = false;
  // 14400/3 is exactly 4800 Hz, or 4,800,000 mHz, which equals the table's rate.
  rawChannel.settings.sampleRate = {14400, 3};
  EXPECT_NE(rebuild({1000}), nullptr);
}

// ---- canReconstructElectricalVoltage ----

TEST_F(Reconstruction, CanReconstructComparesStatusAndBitPatterns) {
  const SampleBlock raw = rawBlock({0, 1000, 8388607});
  // The device block here is the rebuild itself, so it matches by construction; the saturated last
  // code makes its final sample NaN.
  SampleBlock device = *rebuild({0, 1000, 8388607});  // NaN in the last sample
  EXPECT_TRUE(canReconstructElectricalVoltage(raw, device, rawChannel, voltageChannel));

  struct Case {
    const char* name;
    void (*change)(SampleBlock&);
  };
  const Case cases[] = {
      {"negative zero", [](SampleBlock& v) { std::get<std::vector<double>>(v.samples)[0] = -0.0; }},
      {"one nanovolt off", [](SampleBlock& v) { std::get<std::vector<double>>(v.samples)[1] = 6251.0; }},
      {"number where NaN", [](SampleBlock& v) { std::get<std::vector<double>>(v.samples)[2] = 0.0; }},
      {"other status", [](SampleBlock& v) { v.status = 0; }},
      {"codes instead of volts", [](SampleBlock& v) { v.samples = std::vector<std::int32_t>{0, 6250, 0}; }},
      {"not the companion", [](SampleBlock& v) { v.firstIndex = 0; }},
  };
  // Samples are compared by bit pattern, so -0.0 differs from 0.0 and 6251 differs from 6250.
  // Status, sample type and companion alignment must also agree.
  for (const Case& c : cases) {
    SampleBlock changed = device;
    c.change(changed);
    EXPECT_FALSE(canReconstructElectricalVoltage(raw, changed, rawChannel, voltageChannel)) << c.name;
  }
  // A NaN with another payload still counts as the same unusable sample.
  std::get<std::vector<double>>(device.samples)[2] = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(canReconstructElectricalVoltage(raw, device, rawChannel, voltageChannel));
  // A table that yields no reconstruction cannot reproduce anything.
  voltageChannel.electrical->gain = 16;
  EXPECT_FALSE(canReconstructElectricalVoltage(raw, device, rawChannel, voltageChannel));
}

}  // namespace
}  // namespace halvik
