/*
 * Drives the Simulator against a manual clock, so the test sets elapsed time exactly and with it
 * how many samples each channel owes. Each test starts the simulator, advances the clock and
 * inspects the SampleBlocks that read() returns. Their sizes follow rate times elapsed time
 * rounded down, each firstIndex continues from the previous block, and a backlog arrives in blocks
 * of at most 4096 samples. Other tests set scales, measurement types and stimuli before reading,
 * then check values sample by sample against the waveform formulas. One test uses the real clock
 * and one adds a second thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/scale_model.h"
#include "manual_clock.h"
#include "sim/simulator.h"
#include "sim_test_support.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using testing::blockFor;
using testing::codesOf;
using testing::doublesOf;
using testing::kAi1;
using testing::kAi2;
using testing::kAi3;
using testing::kAi5;
using testing::kBridgeId;
using testing::kDi1;
using testing::kDi2;

// Square root of two, the peak of a sine with RMS 1; it is both the expected IEPE crest and the
// bound on it.
constexpr double kSqrt2 = 1.4142135623730951;

class SimulatorSignals : public ::testing::Test {
 protected:
  // Defaults to the scenario with measurement channels, and gives the simulator the same clock the
  // test advances, so it sees only the time the test grants.
  explicit SimulatorSignals(SimulationScenario scenario = SimulationScenario::withMeasurements)
      : clock(std::make_shared<testing::ManualClock>()), simulator(scenario, clock) {}

  // Starts, lets `elapsed` pass without the read pause advancing the clock, and reads once.
  std::vector<SampleBlockPtr> readAfter(std::chrono::nanoseconds elapsed) {
    // Without this, each read's own pause would also move the clock, so readAfter(1ms) would
    // deliver more than 1 ms of samples.
    clock->setSleepAdvances(false);
    simulator.start();
    clock->advance(elapsed);
    return simulator.read();
  }

  // Declared before simulator so it is built first, because the constructor hands it to the
  // simulator.
  std::shared_ptr<testing::ManualClock> clock;
  Simulator simulator;
};

// A read while stopped returns no blocks and does not pause, both before start and after stop,
// even when 1 s has passed since stop; only the read while running sleeps.
TEST_F(SimulatorSignals, ReadWhileIdleReturnsNothingWithoutPausing) {
  EXPECT_TRUE(simulator.read().empty());
  EXPECT_EQ(clock->sleeps(), 0);
  simulator.start();
  EXPECT_FALSE(simulator.read().empty());
  EXPECT_EQ(clock->sleeps(), 1);
  simulator.stop();
  clock->advance(1s);
  EXPECT_TRUE(simulator.read().empty());
  EXPECT_EQ(clock->sleeps(), 1);
}

TEST_F(SimulatorSignals, FirstReadDeliversWhatTheTenMillisecondPauseMadeDue) {
  simulator.start();
  const auto first = simulator.read();
  // At 10 ms every channel has samples due, so every channel reports, in channel order.
  const auto channels = simulator.channels();
  ASSERT_EQ(first.size(), channels.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(channels[i].id);
    const SampleBlock& block = *first[i];
    EXPECT_EQ(block.channelId, channels[i].id);
    EXPECT_EQ(block.firstIndex, 0u);
    EXPECT_EQ(block.sampleRate, channels[i].settings.sampleRate);
    EXPECT_EQ(block.status, 4u);
    EXPECT_FALSE(block.timeAnchor.has_value());
    EXPECT_FALSE(block.deviceTimeMs.has_value());
    EXPECT_FALSE(block.samplePeriod.has_value());
    EXPECT_EQ(block.companion, nullptr);
    // Bridge channels and the DI channels carry integer codes; every other channel carries
    // doubles.
    const bool integerCodes = channels[i].inputKind == InputKind::Bridge || channels[i].label.starts_with("DI");
    EXPECT_EQ(std::holds_alternative<std::vector<std::int32_t>>(block.samples), integerCodes);
  }
  const auto bridge = blockFor(first, kBridgeId);
  // 48, 128 and 10 samples in 10 ms mean rates of 4800 Hz for the bridge, 12800 Hz for AI1 and
  // 1000 Hz for DI1, the rates the later tests assume.
  EXPECT_EQ(bridge->size(), 48u);
  EXPECT_EQ(blockFor(first, kAi1)->size(), 128u);
  EXPECT_EQ(blockFor(first, kDi1)->size(), 10u);

  const auto second = simulator.read();
  const auto next = blockFor(second, kBridgeId);
  ASSERT_NE(next, nullptr);
  // The second read continues the count, so its first index is 48, the size of the first block.
  EXPECT_EQ(next->firstIndex, bridge->size());
  EXPECT_EQ(next->size(), 48u);
}

TEST_F(SimulatorSignals, ChannelsWithNothingDueAreSkipped) {
  const auto blocks = readAfter(1ms);
  // 1 ms gives 4.8 bridge samples, 12.8 analog samples and one digital sample.
  EXPECT_EQ(blockFor(blocks, kBridgeId)->size(), 4u);
  EXPECT_EQ(blockFor(blocks, kAi1)->size(), 12u);
  EXPECT_EQ(blockFor(blocks, kDi1)->size(), 1u);
  clock->advance(std::chrono::microseconds(100));
  // 1.1 ms: the bridge has 5 due (one more), the digital inputs still 1 (nothing new).
  const auto more = simulator.read();
  EXPECT_EQ(blockFor(more, kBridgeId)->size(), 1u);
  // A channel with nothing new returns no block at all rather than an empty one.
  EXPECT_EQ(blockFor(more, kDi1), nullptr);
  EXPECT_EQ(blockFor(more, kDi2), nullptr);
}

TEST_F(SimulatorSignals, BlocksFollowTheConfiguredRate) {
  // SampleRate{1200, 2} is 1200 / 2 = 600 Hz, so one second gives 600 samples, and the block keeps
  // the fraction as configured.
  simulator.configure(kBridgeId, InputSettings{SampleRate{1200, 2}, 32, false});
  const auto blocks = readAfter(1s);
  const auto bridge = blockFor(blocks, kBridgeId);
  EXPECT_EQ(bridge->size(), 600u);
  EXPECT_EQ(bridge->sampleRate.numerator, 1200u);
  EXPECT_EQ(bridge->sampleRate.denominator, 2u);
}

TEST_F(SimulatorSignals, BacklogComesInFullBlocksWithoutLossOrJitter) {
  // A reference simulator read in small steps, against one whose caller paused for 10 s.
  auto referenceClock = std::make_shared<testing::ManualClock>();
  Simulator reference(SimulationScenario::withMeasurements, referenceClock);
  referenceClock->setSleepAdvances(false);
  reference.start();

  const auto late = readAfter(10s);
  std::vector<std::vector<SampleBlockPtr>> lateReads{late};
  while (!lateReads.back().empty()) lateReads.push_back(simulator.read());

  for (const char* id : {kBridgeId, kAi1, kAi5, kDi1}) {
    SCOPED_TRACE(id);
    const double hz = testing::channelById(simulator, id).settings.sampleRate.hertz();
    // At 4800 Hz the bridge owes 48000 samples after 10 s; AI1 at 12800 Hz owes 128000 and DI1 at
    // 1000 Hz owes 10000.
    const auto expectedTotal = static_cast<std::uint64_t>(hz * 10);
    std::vector<SampleBlockPtr> blocks;
    for (const auto& read : lateReads) {
      if (auto block = blockFor(read, id)) blocks.push_back(block);
    }
    std::uint64_t next = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b]->firstIndex, next);
      // Every block before the tail must be a full 4096-sample block; only the last one may be
      // shorter.
      if (next + 4096 <= expectedTotal) {
        EXPECT_EQ(blocks[b]->size(), 4096u) << "block " << b;
      }
      next += blocks[b]->size();
    }
    EXPECT_EQ(next, expectedTotal);
    // Ceiling division: 48000 bridge samples give 11 full blocks plus one of 2944, so 12 blocks.
    EXPECT_EQ(blocks.size(), (expectedTotal + 4095) / 4096);
  }

  // The samples are those of a caller that kept up: sample times follow the index.
  std::vector<std::int32_t> lateCodes;
  std::vector<double> lateVolts;
  for (const auto& read : lateReads) {
    if (auto block = blockFor(read, kBridgeId)) {
      const auto& codes = codesOf(*block);
      lateCodes.insert(lateCodes.end(), codes.begin(), codes.end());
    }
    if (auto block = blockFor(read, kAi1)) {
      const auto& volts = doublesOf(*block);
      lateVolts.insert(lateVolts.end(), volts.begin(), volts.end());
    }
  }
  std::vector<std::int32_t> steadyCodes;
  std::vector<double> steadyVolts;
  // 1000 steps of 10 ms cover the same 10 s in reads small enough that no backlog builds up.
  for (int step = 0; step < 1000; ++step) {
    referenceClock->advance(10ms);
    for (const auto& block : reference.read()) {
      if (block->channelId == kBridgeId) {
        const auto& codes = codesOf(*block);
        steadyCodes.insert(steadyCodes.end(), codes.begin(), codes.end());
      } else if (block->channelId == kAi1) {
        const auto& volts = doublesOf(*block);
        steadyVolts.insert(steadyVolts.end(), volts.begin(), volts.end());
      }
    }
  }
  // The test demands exact equality, not closeness: catching up late must not change any sample
  // value.
  EXPECT_EQ(lateCodes, steadyCodes);
  EXPECT_EQ(lateVolts, steadyVolts);
}

TEST_F(SimulatorSignals, StartRestartsTheSampleCount) {
  // Runs for 100 ms so that, if start did not reset the count, the next bridge block would start
  // at 480 rather than 0.
  readAfter(100ms);
  simulator.stop();
  simulator.start();
  clock->advance(10ms);
  const auto blocks = simulator.read();
  EXPECT_EQ(blockFor(blocks, kBridgeId)->firstIndex, 0u);
  EXPECT_EQ(blockFor(blocks, kBridgeId)->size(), 48u);
}

TEST_F(SimulatorSignals, BridgeCodesCarryTheLoadWaveformThroughTheChannelScale) {
  // 500 ms gives 2400 bridge samples; every 97th one is checked against the load formula.
  const auto blocks = readAfter(500ms);
  for (const char* id : {kBridgeId, kAi5}) {
    SCOPED_TRACE(id);
    const auto& codes = codesOf(*blockFor(blocks, id));
    const auto channel = testing::channelById(simulator, id);
    // The sine's phase offset differs per channel: 0 for the bridge and 5 for AI5.
    const double position = id == std::string(kBridgeId) ? 0.0 : 5.0;
    const double hz = channel.settings.sampleRate.hertz();
    for (std::size_t k = 0; k < codes.size(); k += 97) {
      const double t = static_cast<double>(k) / hz;
      const double load = 35.0 + 12.0 * std::sin(1.3 * t + position) + 1.2 * std::sin(14.0 * t);
      // Applying the channel's scale gives the load back, to within one code.
      EXPECT_NEAR(scaledValue(codes[k], channel.scale), load, 0.5 * 0.001 + 1e-12) << "sample " << k;
    }
  }
  // With the default factor 0.001 the first bridge code is 35 000.
  EXPECT_EQ(codesOf(*blockFor(blocks, kBridgeId))[0], 35000);
}

TEST_F(SimulatorSignals, BridgeCodesFollowAConfiguredNameplate) {
  simulator.configureSensor(kBridgeId, BridgeSensorSettings{4, 2.0, 100.0, true}, std::nullopt);
  const auto scale = testing::channelById(simulator, kBridgeId).scale;
  const auto& codes = codesOf(*blockFor(readAfter(10ms), kBridgeId));
  // At t = 0 the load is exactly 35, so the code is 35 / factor rounded to the nearest integer,
  // and scaling it back is off by at most one factor.
  EXPECT_EQ(codes[0], std::llround(35.0 / scale.factor));
  EXPECT_NEAR(scaledValue(codes[0], scale), 35.0, scale.factor);
}

struct NameplateCase {
  const char* name;
  BridgeSensorSettings nameplate;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const NameplateCase& c, std::ostream* os) { *os << c.name; }

class SimulatorBridgeNameplates : public SimulatorSignals, public ::testing::WithParamInterface<NameplateCase> {};

// Codes are llround(load / factor) as 32-bit integers, saturated only at the 32-bit limits: a
// nameplate that puts the load beyond the converter's 24 bits still reads back the load, and a
// tiny factor never wraps around.
TEST_P(SimulatorBridgeNameplates, CodesCarryTheLoadAndSaturateOnlyAt32Bits) {
  simulator.configureSensor(kBridgeId, GetParam().nameplate, std::nullopt);
  const ScaleModel scale = testing::channelById(simulator, kBridgeId).scale;
  ASSERT_TRUE(scale.enabled);
  const auto& codes = codesOf(*blockFor(readAfter(800ms), kBridgeId));
  // 800 ms at 4800 Hz is 3840 samples, all in one block because 3840 is below 4096.
  ASSERT_EQ(codes.size(), 3840u);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  std::size_t saturated = 0;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const double t = static_cast<double>(k) / 4800.0;
    const double load = 35.0 + 12.0 * std::sin(1.3 * t) + 1.2 * std::sin(14.0 * t);
    const double exact = load / scale.factor;
    // Values from 2147483647.5 up would round past INT32_MAX, and values below -2147483648.5 past
    // INT32_MIN, so these samples must be clamped.
    if (exact >= 2147483647.5 || exact < -2147483648.5) {
      ++saturated;
      EXPECT_EQ(codes[k], exact > 0 ? kMax : kMin) << "sample " << k;
    } else {
      ASSERT_EQ(codes[k], std::llround(exact)) << "sample " << k;
      // Uses abs because the negative-sensitivity case has a negative factor.
      EXPECT_NEAR(scaledValue(codes[k], scale), load, std::abs(scale.factor)) << "sample " << k;
    }
  }
  const auto [lo, hi] = std::minmax_element(codes.begin(), codes.end());
  EXPECT_LT(*lo, *hi);  // the waveform, not a flat line at a limit
  // Only the 0.5 N nameplates push some loads in these 0.8 s over 40 N, that is past 2^31 codes;
  // at 50 mV/V and 40 N even the peak load of under 48.2 N stays near 16 million codes.
  EXPECT_EQ(saturated > 0, GetParam().nameplate.range < 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimulatorBridgeNameplates,
    ::testing::Values(
        // 50 mV/V, 40 N: 35 N is about 11.7 million codes, beyond the converter's 24 bits.
        NameplateCase{"BeyondTwentyFourBits", BridgeSensorSettings{4, 50.0, 40.0, true}},
        // 100 mV/V, 0.5 N: 40 N is 2^31 codes; heavier loads saturate at the 32-bit limit.
        NameplateCase{"SaturatesAtThirtyTwoBits", BridgeSensorSettings{4, 100.0, 0.5, true}},
        NameplateCase{"NegativeSaturatesAtThirtyTwoBits", BridgeSensorSettings{4, -100.0, 0.5, true}}),
    [](const ::testing::TestParamInfo<NameplateCase>& param) { return std::string(param.param.name); });

TEST_F(SimulatorSignals, ATinyFactorSaturatesAtThe32BitLimitsWithoutWrapping) {
  // 100 mV/V over 0.001 N: every load is far beyond what 32 bits hold.
  simulator.configureSensor(kBridgeId, BridgeSensorSettings{4, 100.0, 0.001, true}, std::nullopt);
  // Even the smallest load, over 21 N, is far past 2^31 codes, so every code sits at INT32_MAX; a
  // wrapped value would show up as negative or small.
  const auto& codes = codesOf(*blockFor(readAfter(100ms), kBridgeId));
  ASSERT_FALSE(codes.empty());
  for (const auto code : codes) EXPECT_EQ(code, std::numeric_limits<std::int32_t>::max());
  // Stops first so the next readAfter starts a fresh run from index 0.
  simulator.stop();
  simulator.configureSensor(kBridgeId, BridgeSensorSettings{4, -100.0, 0.001, true}, std::nullopt);
  const auto& negative = codesOf(*blockFor(readAfter(100ms), kBridgeId));
  ASSERT_FALSE(negative.empty());
  for (const auto code : negative) EXPECT_EQ(code, std::numeric_limits<std::int32_t>::min());
}

TEST_F(SimulatorSignals, VoltageInputDeliversTheSetVoltage) {
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  const auto quiet = doublesOf(*blockFor(readAfter(10ms), kAi1));
  // A voltage input with no voltage set reads exactly 0.0.
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](double v) { return v == 0.0; }));
  simulator.setVoltage(kAi1, 2.5);
  clock->advance(10ms);
  const auto block = blockFor(simulator.read(), kAi1);
  const auto& volts = doublesOf(*block);
  ASSERT_EQ(volts.size(), 128u);
  // The new voltage holds for every one of the next 128 samples, with no ramp from 0.
  EXPECT_TRUE(std::all_of(volts.begin(), volts.end(), [](double v) { return v == 2.5; }));
}

TEST_F(SimulatorSignals, IepeStimulusIsASineOfTheGivenRms) {
  simulator.setIepeRms(kAi2, 1.0, 100.0);
  const auto& samples = doublesOf(*blockFor(readAfter(100ms), kAi2));
  // 100 ms at 12800 Hz is 1280 samples.
  ASSERT_EQ(samples.size(), 1280u);
  double peak = 0.0;
  for (const double v : samples) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, kSqrt2);
  EXPECT_NEAR(peak, kSqrt2, 1e-12);
  // 100 Hz at 12800 Hz: a quarter period is 32 samples.
  EXPECT_NEAR(samples[0], 0.0, 1e-12);
  EXPECT_NEAR(samples[32], kSqrt2, 1e-12);
  EXPECT_NEAR(samples[96], -kSqrt2, 1e-12);
}

TEST_F(SimulatorSignals, IepeWithoutStimulusPlaysTheDemonstrationVibration) {
  const auto blocks = readAfter(10ms);
  // The first sample (t = 0) depends only on the channel's position in the list.
  EXPECT_DOUBLE_EQ(doublesOf(*blockFor(blocks, kAi1))[0], 6.0 * std::sin(2.0) / 10.0);
  EXPECT_DOUBLE_EQ(doublesOf(*blockFor(blocks, kAi2))[0], 6.0 * std::sin(4.0) / 10.0);
  for (const char* id : {kAi1, kAi2}) {
    for (const double v : doublesOf(*blockFor(blocks, id))) EXPECT_LE(std::abs(v), 0.8);
  }
}

TEST_F(SimulatorSignals, EngineeredSignalsSwingAroundTheirCentre) {
  simulator.configureMeasurementType(kAi3, MeasurementType::Charge, std::nullopt);
  simulator.configureMeasurementType(kAi5, MeasurementType::CurrentLoop, std::nullopt);
  simulator.configureMeasurementType(testing::kAi6, MeasurementType::Percent, std::nullopt);
  const auto blocks = readAfter(300ms);
  struct Case {
    const char* id;
    double center;
    double amplitude;
  };
  // Charge swings 0 ± 50, the current loop 12 ± 8 (4 to 20) and percent 50 ± 45 (5 to 95).
  for (const auto& c : {Case{kAi3, 0, 50}, Case{kAi5, 12, 8}, Case{testing::kAi6, 50, 45}}) {
    SCOPED_TRACE(c.id);
    const auto& samples = doublesOf(*blockFor(blocks, c.id));
    // 300 ms at 12800 Hz is 3840 samples, enough to reach sample 3200.
    ASSERT_GT(samples.size(), 3200u);
    // One cycle per second: centre at t = 0, crest at t = 0.25 s (sample 3200).
    EXPECT_NEAR(samples[0], c.center, 1e-12);
    EXPECT_NEAR(samples[3200], c.center + c.amplitude, 1e-9);
  }
}

TEST_F(SimulatorSignals, DigitalInputsToggleAtTheirOwnPace) {
  const auto blocks = readAfter(600ms);
  const auto& di1 = codesOf(*blockFor(blocks, kDi1));
  const auto& di2 = codesOf(*blockFor(blocks, kDi2));
  // 600 ms at 1000 Hz gives 600 samples, which span 2.4 DI1 half-periods and 4.8 DI2 half-periods.
  ASSERT_EQ(di1.size(), 600u);
  ASSERT_EQ(di2.size(), 600u);
  for (std::size_t k = 0; k < di1.size(); ++k) {
    // At 1000 Hz, DI1 changes every 250 samples (0.25 s), DI2 every 125 samples.
    EXPECT_EQ(di1[k], static_cast<std::int32_t>((k / 250) % 2)) << k;
    EXPECT_EQ(di2[k], static_cast<std::int32_t>((k / 125) % 2)) << k;
  }
}

// Uses the real steady clock, so the actual pause length sets the size: at least the 48 bridge
// samples of 10 ms, and never more than one 4096-sample block.
TEST(SimulatorSteadyClock, FirstReadsDeliverContiguousBlocks) {
  Simulator simulator(SimulationScenario::bridgeOnly);
  simulator.start();
  const auto first = simulator.read();
  // The bridge-only scenario has a single channel, so each read returns exactly one block.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->firstIndex, 0u);
  EXPECT_GE(first[0]->size(), 48u);
  EXPECT_LE(first[0]->size(), 4096u);
  const auto second = simulator.read();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->firstIndex, first[0]->size());
  simulator.stop();
  EXPECT_TRUE(simulator.read().empty());
}

TEST(SimulatorConcurrency, StimuliChangeSafelyWhileReading) {
  auto clock = std::make_shared<testing::ManualClock>();
  Simulator simulator(SimulationScenario::withMeasurements, clock);
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  simulator.start();

  std::atomic<bool> done{false};
  // Flips AI1 between 1.0 and -2.5 and AI2's RMS between 0.5 and 1.0 as fast as it can, and reads
  // both back, while the main thread keeps reading samples.
  std::thread setter([&] {
    for (int i = 0; !done.load(); ++i) {
      simulator.setVoltage(kAi1, i % 2 == 0 ? 1.0 : -2.5);
      simulator.setIepeRms(kAi2, i % 2 == 0 ? 0.5 : 1.0, 100.0);
      (void)simulator.iepeRms(kAi2);
      (void)simulator.voltage(kAi1);
    }
  });

  std::uint64_t nextVoltageIndex = 0;
  // This clock keeps its default, so each read's pause advances time as in the first-read test,
  // and every read must carry an AI1 block.
  for (int r = 0; r < 300; ++r) {
    const auto blocks = simulator.read();
    const auto volts = blockFor(blocks, kAi1);
    ASSERT_NE(volts, nullptr);
    EXPECT_EQ(volts->firstIndex, nextVoltageIndex);
    nextVoltageIndex += volts->size();
    const auto& values = doublesOf(*volts);
    // One stored value per block, and only values that were set.
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [&](double v) { return v == values.front(); }));
    // 0.0 is allowed because a read may come before the setter's first setVoltage.
    EXPECT_TRUE(values.front() == 0.0 || values.front() == 1.0 || values.front() == -2.5);
    // The largest RMS the setter uses is 1.0, so no AI2 sample may exceed sqrt(2).
    for (const double v : doublesOf(*blockFor(blocks, kAi2))) EXPECT_LE(std::abs(v), kSqrt2 * 1.0 + 1e-12);
  }
  // The setter must be stopped and joined before simulator, which it references, is destroyed at
  // the end of the test.
  done = true;
  setter.join();
}

}  // namespace
}  // namespace halvik
