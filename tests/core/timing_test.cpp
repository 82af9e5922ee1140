/*
 * Exercises the timing and derived-signal helpers. SampleRate compares and converts fractional
 * rates, and SampleBlock::secondsAt turns an index into seconds from the rate, an anchor or a
 * measured period. isVoltageCompanion checks that a nanovolt block lines up with its raw block.
 * reconstructElectricalVoltage rebuilds such a block from raw codes through a channel's
 * fixed-point table, and canReconstructElectricalVoltage compares a device block with that
 * rebuild. The Reconstruction fixture pairs a raw channel with its derived voltage channel, whose
 * table is keyed by gain and millihertz rate. peakEnvelope decimates plot series into bucket
 * extremes.
 */
#include "core/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "throws_with.h"

namespace halvik {
namespace {

using test::throwsWith;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Serves both as the largest first index, for overflow cases, and as a huge rate numerator and
// denominator.
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

// ---- SampleRate ----

TEST(SampleRate, EqualityComparesReducedFractionsOfValidRates) {
  struct Case {
    SampleRate a;
    SampleRate b;
    bool equal;
  };
  // Valid rates compare as reduced fractions: 1200/2 equals 600/1, 3/9 equals 1/3, and max/max
  // equals 1/1. A zero numerator or denominator only equals the identical pair, so 0/1 differs
  // from 0/2, 4800/0 differs from 9600/0, and neither equals any valid rate.
  const Case cases[] = {
      {{1200, 2}, {600, 1}, true},   {{4800, 1}, {4800, 1}, true},  {{4800, 1}, {2400, 1}, false},
      {{3, 9}, {1, 3}, true},        {{2, 3}, {3, 2}, false},       {{0, 1}, {0, 1}, true},
      {{0, 1}, {0, 2}, false},       {{4800, 0}, {4800, 0}, true},  {{9600, 0}, {4800, 0}, false},
      {{4800, 1}, {4800, 0}, false}, {{kMaxIndex, kMaxIndex}, {1, 1}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.numerator << "/" << c.a.denominator << " vs " << c.b.numerator << "/"
                                   << c.b.denominator;
    // The reverse comparison must agree, so equality is symmetric in every case.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // The default denominator is 1, so a rate set only by its numerator is in whole hertz.
  EXPECT_EQ(SampleRate{}.denominator, 1u);
}

TEST(SampleRate, HertzAndSecondsAt) {
  // hertz is numerator over denominator, so 1/4 is 0.25 Hz. secondsAt(n) is n divided by that:
  // 9600 samples at 4800 Hz is 2 s, and one sample at 0.25 Hz is 4 s.
  EXPECT_EQ((SampleRate{4800, 1}.hertz()), 4800.0);
  EXPECT_EQ((SampleRate{1, 4}.hertz()), 0.25);
  EXPECT_EQ((SampleRate{4800, 1}.secondsAt(9600)), 2.0);
  EXPECT_EQ((SampleRate{1, 4}.secondsAt(1)), 4.0);
  // A zero in either part makes both conversions throw invalid_argument.
  for (const SampleRate rate : {SampleRate{0, 1}, SampleRate{4800, 0}, SampleRate{0, 0}}) {
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rate.hertz(); }, "Invalid sample rate"));
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rate.secondsAt(0); }, "Invalid sample rate"));
  }
}

// ---- SampleBlock::secondsAt ----

SampleBlock timedBlock(std::uint64_t firstIndex, SampleRate rate = {4800, 1}) {
  // With neither anchor nor period set, secondsAt falls back to the index and the nominal rate.
  SampleBlock block;
  block.channelId = "dev/ch1";
  block.firstIndex = firstIndex;
  block.sampleRate = rate;
  block.samples = std::vector<std::int32_t>(4, 0);
  return block;
}

TEST(SampleBlockSeconds, FromIndexAnchorOrPeriod) {
  // Without an anchor, the time is (firstIndex + i) / rate: 4800 / 4800 = 1 s and 7200 / 4800 =
  // 1.5 s.
  SampleBlock block = timedBlock(4800);
  EXPECT_EQ(block.secondsAt(0), 1.0);
  EXPECT_EQ(block.secondsAt(2400), 1.5);
  // With an anchor, firstIndex drops out: 2.5 + 480 / 4800 = 2.6.
  block.timeAnchor = 2.5;
  EXPECT_EQ(block.secondsAt(0), 2.5);
  EXPECT_EQ(block.secondsAt(480), 2.6);
  // With a period as well, the time is 2.5 + 3 × 0.001 = 2.503.
  block.samplePeriod = 0.001;
  EXPECT_DOUBLE_EQ(block.secondsAt(3), 2.503);
  // A measured period ignores the nominal rate, even an invalid one.
  block.sampleRate = {0, 1};
  EXPECT_DOUBLE_EQ(block.secondsAt(1), 2.501);
  // Zero is a valid time.
  EXPECT_EQ(timedBlock(0).secondsAt(0), 0.0);
  // The largest index still has a time.
  EXPECT_GT(timedBlock(kMaxIndex).secondsAt(0), 0.0);
}

TEST(SampleBlockSeconds, RefusesWhatHasNoTime) {
  struct Case {
    const char* name;
    SampleBlock block;
    std::size_t index;
    bool runtime;  // else invalid_argument
    std::string text;
  };
  // Copies a timed block and applies the change, so every row starts from valid timing.
  auto with = [](std::uint64_t first, auto change) {
    SampleBlock b = timedBlock(first);
    change(b);
    return b;
  };
  // A period without an anchor is reported even when the index would also overflow. firstIndex +
  // index overflowing uint64 is reported in every timing mode; the period case reaches it at
  // kMaxIndex − 1 + 2. The period must be positive and finite. Only an invalid rate gives
  // invalid_argument. The anchor must be finite and non-negative, and 1e308 × 10 overflows to a
  // timestamp error.
  const Case cases[] = {
      {"period without anchor", with(0, [](SampleBlock& b) { b.samplePeriod = 0.001; }), 0, true,
       "Sample period requires time anchor"},
      {"period without anchor, index overflowing",
       with(kMaxIndex, [](SampleBlock& b) { b.samplePeriod = 0.001; }), 1, true,
       "Sample period requires time anchor"},
      {"index overflow", with(kMaxIndex, [](SampleBlock&) {}), 1, true, "Sample index overflow"},
      {"index overflow with anchor", with(kMaxIndex, [](SampleBlock& b) { b.timeAnchor = 0.0; }), 1, true,
       "Sample index overflow"},
      {"index overflow with period",
       with(kMaxIndex - 1, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = 0.001; }), 2, true,
       "Sample index overflow"},
      {"zero period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = 0.0; }), 0, true,
       "Invalid sample period"},
      {"negative period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = -0.001; }), 0, true,
       "Invalid sample period"},
      {"NaN period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = kNaN; }), 0, true,
       "Invalid sample period"},
      {"infinite period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = kInf; }), 0, true,
       "Invalid sample period"},
      {"zero rate", with(0, [](SampleBlock& b) { b.sampleRate = {0, 1}; }), 0, false, "Invalid sample rate"},
      {"zero denominator", with(0, [](SampleBlock& b) { b.sampleRate = {4800, 0}; }), 0, false,
       "Invalid sample rate"},
      {"negative anchor", with(0, [](SampleBlock& b) { b.timeAnchor = -0.5; }), 0, true, "Invalid sample timestamp"},
      {"NaN anchor", with(0, [](SampleBlock& b) { b.timeAnchor = kNaN; }), 0, true, "Invalid sample timestamp"},
      {"infinite anchor with period",
       with(0, [](SampleBlock& b) { b.timeAnchor = kInf; b.samplePeriod = 0.001; }), 0, true,
       "Invalid sample timestamp"},
      {"huge period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = 1e308; }), 10, true,
       "Invalid sample timestamp"},
  };
  for (const Case& c : cases) {
    // The lambda captures the case by reference, so the call runs against the block stored in the
    // array.
    const auto call = [&] { c.block.secondsAt(c.index); };
    if (c.runtime) {
      EXPECT_TRUE(throwsWith<std::runtime_error>(call, c.text)) << c.name;
    } else {
      EXPECT_TRUE(throwsWith<std::invalid_argument>(call, c.text)) << c.name;
    }
  }
}

// ---- isVoltageCompanion ----

SampleBlock voltageOf(const SampleBlock& raw) {
  // Copies all timing fields, appends "/voltage" and swaps in the same count of doubles. That is
  // the exact shape isVoltageCompanion accepts.
  SampleBlock v = raw;
  v.channelId = raw.channelId + "/voltage";
  v.samples = std::vector<double>(raw.size(), 0.0);
  return v;
}

TEST(IsVoltageCompanion, RequiresTheSamePositionsRateAndTiming) {
  SampleBlock raw = timedBlock(100);
  raw.timeAnchor = 1.0;
  raw.deviceTimeMs = 5000;
  // The raw block carries an anchor and a device time, so both are compared.
  const SampleBlock voltage = voltageOf(raw);
  EXPECT_TRUE(isVoltageCompanion(raw, voltage));
  SampleBlock sameRateOtherFraction = voltage;
  // 9600/2 reduces to 4800/1, so a differently written fraction is still accepted.
  sameRateOtherFraction.sampleRate = {9600, 2};
  EXPECT_TRUE(isVoltageCompanion(raw, sameRateOtherFraction));

  struct Case {
    const char* name;
    void (*change)(SampleBlock&);
  };
  // Each change breaks one condition: the id must be the raw id plus "/voltage"; the first index
  // and sample count must match; the rate must be equal; anchor, period and deviceTimeMs must
  // match in presence and value.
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
  for (const Case& c : cases) {
    SampleBlock changed = voltage;
    c.change(changed);
    EXPECT_FALSE(isVoltageCompanion(raw, changed)) << c.name;
  }
}

// ---- reconstructElectricalVoltage ----

class Reconstruction : public ::testing::Test {
 protected:
  // Fields are reset by SetUp before every test, so a test's own changes do not reach the next.
  ChannelDescriptor rawChannel;
  ChannelDescriptor voltageChannel;

  void SetUp() override {
    rawChannel.id = "dev/ch1";
    rawChannel.settings = {SampleRate{4800, 1}, 32, true};
    voltageChannel.id = "dev/ch1/voltage";
    voltageChannel.derived = true;
    voltageChannel.electricalVoltage = true;
    DeviceElectricalProfile profile;
    profile.gain = 32;
    // 4800 Hz × 1000 = 4800000 mHz, and gain 32 matches rawChannel, so the table applies.
    profile.rateMillihertz = 4800000;
    profile.points = {{-8000000, -50000}, {0, 0}, {8000000, 50000}};  // codes -> microvolts
    voltageChannel.electrical = profile;
  }

  // Only the points change; gain and rate still match the raw channel.
  void setTable(std::vector<CalibrationPoint> points) { voltageChannel.electrical->points = std::move(points); }

  SampleBlock rawBlock(std::vector<std::int32_t> codes, std::uint32_t status = 0) const {
    SampleBlock b;
    b.channelId = rawChannel.id;
    // A non-zero first index makes the copy of timing in the rebuilt block visible.
    b.firstIndex = 960;
    b.sampleRate = {4800, 1};
    b.status = status;
    b.samples = std::move(codes);
    return b;
  }

  // Returns null whenever the table does not apply to this raw block.
  SampleBlockPtr rebuild(std::vector<std::int32_t> codes, std::uint32_t status = 0) const {
    return reconstructElectricalVoltage(rawBlock(std::move(codes), status), rawChannel, voltageChannel);
  }

  // std::get throws bad_variant_access if the rebuilt block holds codes rather than doubles.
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
  // 8000000 and −8000000 fall on table points, so they give exactly ±50000 µV, which is ±50000000
  // nV.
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
  EXPECT_TRUE(isVoltageCompanion(raw, *block));
}

TEST_F(Reconstruction, SaturatedCodesAndSourceFaultsAreUnusable) {
  // Bits above the low byte do not spoil the samples and are not carried.
  const SampleBlockPtr high = rebuild({1000}, 0x100u);
  ASSERT_TRUE(high);
  // The 0x100 bit is neither carried into status nor made to spoil the sample.
  EXPECT_EQ(high->status, 0u);
  EXPECT_EQ(values(high)[0], 6250.0);

  // The table spans the whole converter range, so the extreme codes are not extrapolated. The
  // outer codes 8388607 and −8388608 become NaN, their neighbours stay usable, and the block is
  // marked unusable.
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
    // 0x8F & 7 = 7 and 0x80 & 7 = 0, yet 0x80 still spoils every sample.
    EXPECT_EQ(faulty->status, (status & 7u) | kBlockUnusableSamples) << status;
    EXPECT_TRUE(std::isnan(values(faulty)[0]));
    EXPECT_TRUE(std::isnan(values(faulty)[1]));
  }
}

TEST_F(Reconstruction, ExtrapolatesOutsideTheTableAndFlagsIt) {
  // At 6.25 nV per code, −8100000 codes gives −50625000 nV.
  const SampleBlockPtr below = rebuild({-8100000});
  ASSERT_TRUE(below);
  EXPECT_EQ(below->status, kBlockOutsideElectricalRange);
  EXPECT_DOUBLE_EQ(values(below)[0], -50625000.0);  // from the first two points
  const SampleBlockPtr above = rebuild({8100000, 0});
  ASSERT_TRUE(above);
  EXPECT_EQ(above->status, kBlockOutsideElectricalRange);
  EXPECT_DOUBLE_EQ(values(above)[0], 50625000.0);  // from the last two points
  // An in-table sample in the same block stays exact. The flag applies to the whole block.
  EXPECT_EQ(values(above)[1], 0.0);
  const SampleBlockPtr both = rebuild({8100000, 8388607});
  ASSERT_TRUE(both);
  // One sample is extrapolated and the other saturated, so both bits are set.
  EXPECT_EQ(both->status, kBlockOutsideElectricalRange | kBlockUnusableSamples);
}

TEST_F(Reconstruction, ResultsBeyond32BitsAreUnusable) {
  setTable({{0, 0}, {8388606, 3000000}});  // 3 V at the top: beyond 2^31 nV
  const SampleBlockPtr block = rebuild({8000000, 100});
  ASSERT_TRUE(block);
  // 8000000 × 3e9 nV / 8388606 is about 2.861e9 nV, beyond 2^31 (about 2.147e9), so that sample is
  // NaN. 100 codes give about 35763 nV and stay usable.
  EXPECT_EQ(block->status, kBlockUnusableSamples);
  EXPECT_TRUE(std::isnan(values(block)[0]));
  EXPECT_FALSE(std::isnan(values(block)[1]));
}

TEST_F(Reconstruction, WideTablesDoNotOverflowTheIntermediateProduct) {
  // Over the whole converter range the product (Y(k)-Y(k-1)) * (C-X(k-1)) exceeds 2^63.
  setTable({{-8388608, -2500000}, {8388607, 2500000}});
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
  // Each case spoils one condition, and the result must be null rather than an exception. This
  // covers mismatched ids and kinds, samples that are doubles or empty, too few points, gain or
  // rate mismatches, non-finite points, non-increasing inputs, and magnitudes that do not fit the
  // 64-bit forms.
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
         // Inputs 0.001 code apart become equal once converted to fixed point.
         v.electrical->points = {{0, 0}, {0.001, 1}};
       }},
      {"inputs falling",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[2].input = -1; }},
      {"value beyond 64-bit nanovolts",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[2].value = 1e16; }},
      {"input beyond 64-bit fixed point",
       [](ChannelDescriptor&, ChannelDescriptor& v, SampleBlock&) { v.electrical->points[2].input = 4e16; }},
  };
  for (const Case& c : cases) {
    ChannelDescriptor raw = rawChannel;
    ChannelDescriptor voltage = voltageChannel;
    // The default codes {0, 1000} are valid, so only the change decides the result.
    SampleBlock block = rawBlock({0, 1000});
    c.change(raw, voltage, block);
    EXPECT_EQ(reconstructElectricalVoltage(block, raw, voltage), nullptr) << c.name;
  }
}

TEST_F(Reconstruction, RateIndependentTablesIgnoreTheChannelRate) {
  // 2400 Hz does not match the table's 4800000 mHz, so the result is null unless the table is
  // marked rate-independent.
  rawChannel.settings.sampleRate = {2400, 1};
  EXPECT_EQ(rebuild({1000}), nullptr);
  voltageChannel.electricalRateIndependent = true;
  const SampleBlockPtr block = rebuild({1000});
  ASSERT_TRUE(block);
  EXPECT_EQ(values(block)[0], 6250.0);
  // The table's rate is matched in whole millihertz.
  voltageChannel.electricalRateIndependent = false;
  // 14400 / 3 = 4800 Hz, which is 4800000 mHz, so the table matches.
  rawChannel.settings.sampleRate = {14400, 3};
  EXPECT_NE(rebuild({1000}), nullptr);
}

// ---- canReconstructElectricalVoltage ----

TEST_F(Reconstruction, CanReconstructComparesStatusAndBitPatterns) {
  const SampleBlock raw = rawBlock({0, 1000, 8388607});
  // The code 8388607 is saturated, so the last sample is NaN and the status has the unusable bit
  // set.
  SampleBlock device = *rebuild({0, 1000, 8388607});  // NaN in the last sample
  EXPECT_TRUE(canReconstructElectricalVoltage(raw, device, rawChannel, voltageChannel));

  struct Case {
    const char* name;
    void (*change)(SampleBlock&);
  };
  // The comparison is by bit pattern, so −0.0 differs from 0.0. One nanovolt off, a number where
  // NaN is expected, a changed status, a wrong sample type or broken companion timing each fail.
  const Case cases[] = {
      {"negative zero", [](SampleBlock& v) { std::get<std::vector<double>>(v.samples)[0] = -0.0; }},
      {"one nanovolt off", [](SampleBlock& v) { std::get<std::vector<double>>(v.samples)[1] = 6251.0; }},
      {"number where NaN", [](SampleBlock& v) { std::get<std::vector<double>>(v.samples)[2] = 0.0; }},
      {"other status", [](SampleBlock& v) { v.status = 0; }},
      {"codes instead of volts", [](SampleBlock& v) { v.samples = std::vector<std::int32_t>{0, 6250, 0}; }},
      {"not the companion", [](SampleBlock& v) { v.firstIndex = 0; }},
  };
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

// ---- peakEnvelope ----

std::vector<PlotPoint> series(const std::vector<double>& ys) {
  // x is the index, so the output x values show which points were kept.
  std::vector<PlotPoint> points;
  for (std::size_t i = 0; i < ys.size(); ++i) points.push_back({static_cast<double>(i), ys[i], false, false});
  return points;
}

std::vector<double> xs(const std::vector<PlotPoint>& points) {
  std::vector<double> out;
  for (const PlotPoint& p : points) out.push_back(p.x);
  return out;
}

TEST(PeakEnvelope, KeepsEndsAndBucketExtremesInIndexOrder) {
  // Maximum before minimum in the single bucket of points 1 to 8.
  const auto points = series({5, 1, 2, 9, 3, 4, -7, 6, 0, 5});
  // The interior points 1 to 8 form one bucket. Its maximum 9 is at x 3 and its minimum −7 at x 6,
  // emitted in index order between the ends 0 and 9.
  EXPECT_EQ(xs(peakEnvelope(points, 4)), (std::vector<double>{0, 3, 6, 9}));
  // Ties: the first occurrence wins; a flat bucket yields one point.
  EXPECT_EQ(xs(peakEnvelope(series({0, 2, 1, 2, 1, 0}), 4)), (std::vector<double>{0, 1, 2, 5}));
  // The maximum and minimum are the same first point, x 1, so it is emitted once.
  EXPECT_EQ(xs(peakEnvelope(series({0, 3, 3, 3, 3, 0}), 4)), (std::vector<double>{0, 1, 5}));
  // Two buckets of 1..4 and 5..8; an odd maximum rounds the bucket count down.
  const auto two = series({0, 1, 5, -5, 2, 8, 1, 1, -8, 0});
  // Both 6 and 7 give two buckets. Bucket {1, 5, −5, 2} keeps x 2 and x 3; bucket {8, 1, 1, −8}
  // keeps x 5 and x 8.
  EXPECT_EQ(xs(peakEnvelope(two, 6)), (std::vector<double>{0, 2, 3, 5, 8, 9}));
  EXPECT_EQ(xs(peakEnvelope(two, 7)), (std::vector<double>{0, 2, 3, 5, 8, 9}));
}

TEST(PeakEnvelope, CopiesShortSeriesAndRefusesTinyMaxima) {
  const auto points = series({1, 2, 3, 4});
  // A series no longer than the maximum is copied whole, and an empty one gives empty. A maximum
  // below 4 throws even when the series is short.
  EXPECT_EQ(xs(peakEnvelope(points, 4)), xs(points));
  EXPECT_EQ(xs(peakEnvelope(points, 100)), xs(points));
  EXPECT_TRUE(peakEnvelope({}, 4).empty());
  for (std::size_t m : {0u, 1u, 3u})
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { peakEnvelope(points, m); },
                                                  "Envelope needs at least four points"))
        << m;
}

TEST(PeakEnvelope, LongSeriesStaysWithinTheMaximumAndKeepsTheExtremes) {
  std::vector<double> ys;
  // A sine plus a 0 to 12 sawtooth, with two spikes at 4321 and 8765 that must survive every
  // maximum.
  for (int i = 0; i < 10007; ++i) ys.push_back(std::sin(i * 0.01) * 100 + (i % 13));
  ys[4321] = 1000;
  ys[8765] = -1000;
  const auto points = series(ys);
  // 4 and 5 test the single-bucket end, and 10006 is one less than the series length.
  for (std::size_t m : {4u, 5u, 100u, 1001u, 10006u}) {
    const auto out = peakEnvelope(points, m);
    EXPECT_LE(out.size(), m);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front().x, 0.0);
    EXPECT_EQ(out.back().x, 10006.0);
    // Strictly rising x means no point is emitted twice and order is kept.
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].x, out[i].x) << m;
    const auto has = [&](double x) {
      return std::any_of(out.begin(), out.end(), [x](const PlotPoint& p) { return p.x == x; });
    };
    EXPECT_TRUE(has(4321)) << m;
    EXPECT_TRUE(has(8765)) << m;
  }
}

TEST(PeakEnvelope, CarriesFlagsOfSkippedPoints) {
  // Emitted: 0, 3 (max), 6 (min), 9.
  auto points = series({0, 1, 2, 9, 3, 4, -7, 6, 0, 5});
  points[2].flagged = true;       // skipped before 3
  points[4].breakBefore = true;   // skipped between 3 and 6
  points[8].flagged = true;       // skipped before the last point
  // The flags of skipped points fold into the next emitted point: point 2 into x 3, point 4's
  // break into x 6, and point 8 into the end point x 9.
  auto out = peakEnvelope(points, 4);
  ASSERT_EQ(xs(out), (std::vector<double>{0, 3, 6, 9}));
  EXPECT_FALSE(out[0].flagged);
  EXPECT_TRUE(out[1].flagged);
  EXPECT_FALSE(out[2].flagged);
  EXPECT_TRUE(out[3].flagged);
  EXPECT_FALSE(out[1].breakBefore);
  EXPECT_TRUE(out[2].breakBefore);
  EXPECT_FALSE(out[3].breakBefore);

  // A skipped break after an emitted point that already breaks is not repeated; own flags are kept.
  points = series({0, 1, 2, 9, 3, 4, -7, 6, 0, 5});
  points[3].breakBefore = true;
  points[5].breakBefore = true;
  points[9].flagged = true;
  out = peakEnvelope(points, 4);
  // Point 3 keeps its own break. Point 5's break, skipped between x 3 and x 6, does not reach x 6.
  // Point 9 keeps its own flag, and x 6 gets none.
  EXPECT_TRUE(out[1].breakBefore);
  EXPECT_FALSE(out[2].breakBefore);
  EXPECT_TRUE(out[3].flagged);
  EXPECT_FALSE(out[2].flagged);
}

}  // namespace
}  // namespace halvik
