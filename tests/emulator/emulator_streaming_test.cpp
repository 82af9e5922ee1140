// Streaming: frame forms, pacing against the device clock, codes that follow
// the load and companion values from the instrument's own electrical table.
#include <gtest/gtest.h>

#include <cmath>

#include "core/electrical_reconstruction.h"
#include "host.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes every frame decoded since the previous drain, so each call sees only new frames. Each
// frame must be of one of the two sample kinds; a frame of another kind fails the expectation but
// is still decoded and kept.
std::vector<SampleFrame> sampleFrames(Host& host) {
  std::vector<SampleFrame> out;
  for (const Frame& frame : host.drain()) {
    EXPECT_TRUE(frame.bytes[0] == kKindSamples || frame.bytes[0] == kKindElectricalSamples);
    out.push_back(decodeSamples(frame));
  }
  return out;
}

// Starts from the noiseless config so codes are predictable, and holds a constant load in newtons.
// The 64 MiB output limit (64 << 20 bytes) keeps long runs from losing frames even when the host
// reads only once.
EmulatorConfig streamingConfig(FirmwareVersion firmware, double loadNewtons) {
  EmulatorConfig config = Host::quietConfig();
  config.firmware = firmware;
  config.load = LoadSignal{loadNewtons, 0.0, 0.0, {}, {}};
  config.outputLimit = 64u << 20;
  return config;
}

// Sample rate, excitation on, then start, in that order. Each command must be acknowledged and not
// refused, which Host::accepted checks.
void start(Host& host, std::uint32_t rateMillihertz) {
  host.accepted(kOpSetSampleRate, rateMillihertz);
  host.accepted(kOpSetExcitation, 1);
  host.accepted(kOpStartAcquisition);
}

// One pacing scenario: the firmware decides the frame kind and how many points each frame carries
// at the given rate, and `seconds` is how much device time to run.
struct PacingCase {
  FirmwareVersion firmware;
  std::uint32_t rateMillihertz;
  std::uint8_t kind;
  std::size_t pointsPerFrame;
  int seconds;
};

class EmulatorPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(EmulatorPacing, FramesKeepTheRateAgainstTheDeviceClock) {
  const PacingCase& c = GetParam();
  Host host(streamingConfig(c.firmware, 100.0));
  start(host, c.rateMillihertz);
  SequenceTracker tracker;
  std::uint64_t samples = 0;
  std::optional<std::uint32_t> lastMs;
  // Uneven steps: pacing depends on the clock, not on how it is advanced.
  for (int step = 0; host.emulator->now() < seconds(c.seconds); ++step) {
    // Steps range from 700 us to 700 + 9973 * 6 = 60538 us and are clamped so the run ends exactly
    // at `seconds`.
    host.emulator->advanceTo(std::min<Microseconds>(host.emulator->now() + Microseconds(700 + 9973 * (step % 7)),
                                                    seconds(c.seconds)));
    for (const SampleFrame& f : sampleFrames(host)) {
      // A result of 0 means no sequence numbers were skipped since the previous frame.
      EXPECT_EQ(tracker.observe(f.sequence), 0u);
      EXPECT_EQ(f.count, c.pointsPerFrame);
      EXPECT_EQ(f.electrical, c.kind == kKindElectricalSamples);
      // The frame's time is that of its first sample, in whole milliseconds.
      const std::uint64_t expectedMs = (samples + 1) * 1000000ull / c.rateMillihertz;
      EXPECT_EQ(f.deviceTimeMs, expectedMs);
      if (lastMs) {
        // The subtraction is done in 32 bits and read as signed, so device time must never go
        // backwards, even across a clock wrap.
        EXPECT_GE(static_cast<std::int32_t>(f.deviceTimeMs - *lastMs), 0);
      }
      lastMs = f.deviceTimeMs;
      samples += f.count;
    }
  }
  // All samples completed by the end, cut to whole frames.
  const std::uint64_t due = static_cast<std::uint64_t>(c.seconds) * c.rateMillihertz / 1000;
  EXPECT_EQ(samples, due / c.pointsPerFrame * c.pointsPerFrame);
  // The instrument's own count must match what the host received, so no partial frame is counted
  // as taken.
  EXPECT_EQ(host.emulator->snapshot().samplesTaken, samples);
}

// The same firmware sends 15-point electrical frames at 60 Hz and above and 1-point frames at 50
// Hz and below. Firmware 0.17.12 already sends electrical frames.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorPacing,
    ::testing::Values(PacingCase{{1, 0, 3}, 38400000, kKindElectricalSamples, 15, 3},
                      PacingCase{{0, 17, 10}, 38400000, kKindSamples, 32, 3},
                      PacingCase{{1, 0, 3}, 60000, kKindElectricalSamples, 15, 4},
                      PacingCase{{1, 0, 3}, 50000, kKindElectricalSamples, 1, 4},
                      PacingCase{{1, 0, 3}, 2500, kKindElectricalSamples, 1, 8},
                      PacingCase{{0, 14, 2}, 20000, kKindSamples, 1, 4},
                      PacingCase{{0, 12, 0}, 10000, kKindSamples, 32, 7},  // before per-frame counts
                      PacingCase{{0, 17, 12}, 7200000, kKindElectricalSamples, 15, 2}));

TEST(EmulatorPacing, ExactlyOneSecondAt38400HzIs38400Samples) {
  Host host(streamingConfig({1, 0, 3}, 0.0));
  start(host, 38400000);
  std::uint64_t samples = 0;
  // Reading once per millisecond tests that the rounding does not accumulate over 2560 frames of
  // 15 samples.
  for (int ms = 1; ms <= 1000; ++ms) {
    host.emulator->advanceTo(milliseconds(ms));
    for (const SampleFrame& f : sampleFrames(host)) samples += f.count;
  }
  EXPECT_EQ(samples, 38400u);
  // The next 15 samples take 390.625 us, on a clock of whole microseconds.
  host.emulator->advanceTo(milliseconds(1000) + Microseconds(389));
  // At 389 us the next frame is not yet due.
  EXPECT_TRUE(sampleFrames(host).empty());
  // The test expects the frame at 390 us, before the exact 390.625 us.
  host.emulator->advanceTo(milliseconds(1000) + Microseconds(390));
  EXPECT_EQ(sampleFrames(host).size(), 1u);
}

TEST(EmulatorStreaming, NothingIsSentUntilStartAndAfterStop) {
  EmulatorConfig config = streamingConfig({1, 0, 3}, 0.0);
  // Two below the 16-bit limit, so the third frame's sequence wraps to zero.
  config.firstFrameSequence = 65534;
  Host host(config);
  host.emulator->advance(seconds(1));
  EXPECT_TRUE(host.drain().empty());
  // At 1200 Hz, 100 ms gives 120 samples, or 8 frames of 15, so frames[2] exists.
  start(host, 1200000);
  host.emulator->advance(milliseconds(100));
  std::vector<SampleFrame> frames = sampleFrames(host);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].sequence, 65534);
  EXPECT_EQ(frames[2].sequence, 0);  // wraps
  host.accepted(kOpStopAcquisition);
  host.emulator->advance(seconds(1));
  // After a stop the instrument sends nothing, not even frames already due.
  EXPECT_TRUE(host.drain().empty());
  // A new start begins a new sequence and a new device time.
  host.accepted(kOpStartAcquisition);
  host.emulator->advance(milliseconds(20));
  frames = sampleFrames(host);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].sequence, 65534);
  // The device clock is only bounded from below here: at least the 1 s idle and the 100 ms of
  // streaming have passed.
  EXPECT_GE(frames[0].deviceTimeMs, 1100u);
}

TEST(EmulatorStreaming, StopKeepingExcitationLeavesTheBridgeExcited) {
  Host host;
  start(host, 1200000);
  host.accepted(kOpStopKeepExcitation);
  // The status is read after the stop-keep-excitation command is acknowledged, so it shows the
  // state that command left.
  const DeviceStatus s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_FALSE(s.acquiring);
  EXPECT_TRUE(s.excitationOn);
}

TEST(EmulatorStreaming, DeviceClockWrapsModulo32Bits) {
  EmulatorConfig config = streamingConfig({1, 0, 3}, 0.0);
  // 256 ms before the 32-bit millisecond clock wraps, so the wrap falls in the first few frames.
  config.clockOffsetMs = 0xFFFFFF00u;
  Host host(config);
  // At 10 Hz each frame holds one sample, so consecutive frame times must differ by exactly 100
  // ms.
  start(host, 10000);
  host.emulator->advance(seconds(60));
  std::optional<std::uint32_t> last;
  bool wrapped = false;
  for (const SampleFrame& f : sampleFrames(host)) {
    if (last) {
      EXPECT_EQ(static_cast<std::int32_t>(f.deviceTimeMs - *last), 100);
      // A wrap shows as a smaller raw value, while the signed difference above stays 100.
      wrapped = wrapped || f.deviceTimeMs < *last;
    }
    last = f.deviceTimeMs;
  }
  EXPECT_TRUE(wrapped);
}

TEST(EmulatorStreaming, CodesFollowTheLoadAndTheExcitation) {
  EmulatorConfig config = streamingConfig({1, 0, 3}, 0.0);
  // With no converter offset, zero input gives code zero exactly.
  config.converter.offsetNanovolts = 0.0;
  Host host(config);
  host.accepted(kOpSetSampleRate, 1200000);
  // The bridge is not excited, so its output is zero whatever the load.
  host.accepted(kOpStartAcquisition);  // excitation still off
  host.emulator->advance(milliseconds(50));
  for (const SampleFrame& f : sampleFrames(host)) EXPECT_EQ(f.codes[0], 0);
  host.accepted(kOpStopAcquisition);

  // 500 N on a 1000 N, 2 mV/V cell is 1 mV/V: 0.001 x gain 32 x 2^23 codes, ratiometric.
  host.emulator->setLoad(LoadSignal{500.0, 0.0, 0.0, {}, {}});
  start(host, 1200000);
  host.emulator->advance(milliseconds(50));
  // 0.001 * 32 * 8388608 = 268435.456 codes, scaled by the converter's gain error.
  const double expected = 0.001 * 32 * 8388608.0 * config.converter.gainError;
  const auto frames = sampleFrames(host);
  ASSERT_FALSE(frames.empty());
  for (const SampleFrame& f : frames) {
    for (std::size_t i = 0; i < f.count; ++i) EXPECT_NEAR(f.codes[i], expected, 1.0);
  }

  // A custom signal sees device seconds.
  host.emulator->setLoad(LoadSignal{0, 0, 0, [](double t) { return t < 2.0 ? 0.0 : 1000.0; }, {}});
  // The last frame before 3 s lies beyond 2 s, so it carries the full 1000 N.
  host.emulator->advanceTo(seconds(3));
  const auto later = sampleFrames(host);
  ASSERT_FALSE(later.empty());
  EXPECT_NEAR(later.back().codes[0], 2 * expected, 2.0);
}

TEST(EmulatorStreaming, ALoadProfilePlaysOnEachAcquisitionsSampleIndex) {
  // 100 N, a step to 600 N at 10 ms, a ramp down to 0 N at 30 ms, then 0 N; at 1200 Hz sample k
  // is at k / 1200 s of acquisition.
  EmulatorConfig config = streamingConfig({1, 0, 3}, 100.0);
  config.converter.offsetNanovolts = 0.0;
  config.load.profile = {{0.010, 600.0, false}, {0.030, 0.0, true}};
  // 500 N is 1 mV/V, so each newton is 0.001 / 500 * 32 * 2^23 codes, about 536.9 codes before the
  // gain error.
  const double codesPerNewton = 0.001 / 500.0 * 32 * 8388608.0 * config.converter.gainError;
  auto expected = [&](std::uint64_t k) {
    const double t = static_cast<double>(k) / 1200.0;
    // For example, k = 24 gives t = 0.020, halfway down the ramp: 600 - 600 * 0.010 / 0.020 = 300
    // N.
    const double load = t < 0.010 ? 100.0 : t < 0.030 ? 600.0 - 600.0 * (t - 0.010) / 0.020 : 0.0;
    return load * codesPerNewton;
  };
  Host host(config);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("acquisition " + std::to_string(run + 1));
    // The second acquisition starts at another device time and plays the profile again.
    start(host, 1200000);
    host.emulator->advance(milliseconds(60));
    std::uint64_t k = 0;
    for (const SampleFrame& f : sampleFrames(host)) {
      for (std::size_t i = 0; i < f.count; ++i, ++k) EXPECT_NEAR(f.codes[i], expected(k), 1.0) << "sample " << k;
    }
    // 48 samples reach 40 ms, which covers the step, the whole ramp and the final 0 N.
    EXPECT_GE(k, 48u);
    host.accepted(kOpStopAcquisition);
    // Discards anything sent around the stop, so the next run's samples start at k = 0.
    host.drain();
    // Shifts the next start's device time, so matching again shows the profile follows the sample
    // index and not the clock.
    host.emulator->advance(milliseconds(37));
  }
}

TEST(EmulatorStreaming, NoiseIsBoundedAndReproducible) {
  EmulatorConfig config = streamingConfig({1, 0, 3}, 0.0);
  // Noise of up to 3 codes around a zero input.
  config.converter.noiseCodes = 3.0;
  config.converter.offsetNanovolts = 0.0;
  std::vector<std::int32_t> runs[2];
  for (auto& codes : runs) {
    Host host(config);
    start(host, 1200000);
    host.emulator->advance(milliseconds(100));
    for (const SampleFrame& f : sampleFrames(host)) codes.insert(codes.end(), f.codes.begin(), f.codes.begin() + f.count);
  }
  // Two emulators with the same config produce identical codes, so the noise is reproducible.
  EXPECT_EQ(runs[0], runs[1]);
  const auto [lo, hi] = std::minmax_element(runs[0].begin(), runs[0].end());
  EXPECT_GE(*lo, -3);
  EXPECT_LE(*hi, 3);
  // The noise is not constant, so the test cannot pass with a flat signal.
  EXPECT_LT(*lo, *hi);
}

struct CompanionCase {
  std::uint32_t rateMillihertz;
  // The bank number the frames are expected to name at this rate.
  std::uint8_t bank;
};

class EmulatorCompanion : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(EmulatorCompanion, ValuesAreTheInputVoltageFromTheElectricalTable) {
  const CompanionCase& c = GetParam();
  const double load = 700.0;
  Host host(streamingConfig({1, 0, 3}, load));
  start(host, c.rateMillihertz);
  host.emulator->advance(seconds(1));
  const std::uint32_t table = host.emulator->snapshot().electricalBanks[0].tableSequence;
  // 700 N on the 2 mV/V cell at 5 V excitation: 7 mV at the input.
  const double inputNv = load / 1000.0 * 2.0 * 5.0 * 1e6;
  const auto frames = sampleFrames(host);
  ASSERT_FALSE(frames.empty());
  for (const SampleFrame& f : frames) {
    EXPECT_EQ(f.electricalSequence, table);
    // Every point carries a value, for example 0x7FFF for 15 points and 0x1 for one.
    EXPECT_EQ(f.validMask, (1u << f.count) - 1);
    for (std::size_t i = 0; i < f.count; ++i) EXPECT_NEAR(f.companion[i], inputNv, 40.0);
  }
  // The bank byte tells which bank computed the values.
  host.accepted(kOpStopAcquisition);
  host.accepted(kOpStartAcquisition);
  host.emulator->advance(seconds(1));
  const std::vector<Frame> raw = host.drain();
  ASSERT_FALSE(raw.empty());
  // At 50 Hz and below the values come from bank 0, at 60 Hz and above from bank 1.
  EXPECT_EQ(raw[0].bytes[kElectricalBankIndexOffset], c.bank);
}

INSTANTIATE_TEST_SUITE_P(Table, EmulatorCompanion,
                         ::testing::Values(CompanionCase{2500, 0}, CompanionCase{50000, 0},
                                           CompanionCase{60000, 1}, CompanionCase{38400000, 1}));

// The channel pair a host builds from an electrical bank (codes over 256, microvolts), so that
// the library's reconstruction can be applied to the codes of a frame.
std::pair<ChannelDescriptor, ChannelDescriptor> hostChannels(const ElectricalBank& bank) {
  // Bank points use codes scaled by 256, matching the frame codes multiplied by 256 in the check
  // below.
  ChannelDescriptor adc;
  adc.id = "emu/ch1";
  adc.settings.sampleRate = SampleRate{38400, 1};
  adc.settings.gain = bank.gain;
  ChannelDescriptor voltage;
  voltage.id = adc.id + "/voltage";
  voltage.electricalVoltage = true;
  voltage.electricalRateIndependent = true;
  DeviceElectricalProfile profile;
  profile.gain = bank.gain;
  profile.rateMillihertz = bank.rateMillihertz;
  for (const auto& [code, nanovolts] : bank.points) {
    // Nanovolts divided by 1000 gives the microvolts the profile takes.
    profile.points.push_back(CalibrationPoint{code / 256.0, nanovolts / 1000.0});
  }
  voltage.electrical = profile;
  return {adc, voltage};
}

struct ReconstructionCase {
  const char* name;
  LoadSignal load;
  double noiseCodes;
  bool reachesTheEnds;  // the load drives codes beyond the table and into saturation
};

// Gives each case its name in gtest output.
void PrintTo(const ReconstructionCase& c, std::ostream* os) { *os << c.name; }

class EmulatorReconstruction : public ::testing::TestWithParam<ReconstructionCase> {};

// The instrument computes each companion value with the integer rule that the host's
// reconstruction applies, so a host can check the two against each other exactly.
TEST_P(EmulatorReconstruction, EveryValueIsTheHostReconstructionOfItsCode) {
  const ReconstructionCase& c = GetParam();
  EmulatorConfig config = streamingConfig({1, 0, 3}, 0.0);
  config.load = c.load;
  config.converter.noiseCodes = c.noiseCodes;
  Host host(config);
  start(host, 38400000);
  // Bank 1 is the one that serves 38400 Hz in the companion cases.
  const ElectricalBank bank = host.emulator->snapshot().electricalBanks[1];
  const auto [adc, voltage] = hostChannels(bank);
  // The front and back points are taken as the two ends of the table's code range.
  const std::int64_t lowest = bank.points.front().first;
  const std::int64_t highest = bank.points.back().first;

  std::uint64_t total = 0, differ = 0, inside = 0, outside = 0, saturated = 0;
  // 10 s at 38400 Hz is 384000 samples, or 25600 frames of 15.
  for (int ms = 1; ms <= 10000; ++ms) {
    host.emulator->advanceTo(milliseconds(ms));
    for (const SampleFrame& f : sampleFrames(host)) {
      SampleBlock raw;
      raw.channelId = adc.id;
      raw.sampleRate = adc.settings.sampleRate;
      raw.samples = std::vector<std::int32_t>(f.codes.begin(), f.codes.begin() + f.count);
      const SampleBlockPtr rebuilt = reconstructElectricalVoltage(raw, adc, voltage);
      ASSERT_NE(rebuilt, nullptr);
      for (std::size_t i = 0; i < f.count; ++i) {
        ++total;
        const double expected = rebuilt->rawAt(i);
        // The frame code brought into the table's units, for comparison with `lowest` and
        // `highest`.
        const std::int64_t at = std::int64_t{f.codes[i]} * 256;
        const bool supplied = ((f.validMask >> i) & 1u) != 0;
        // The host finds no value for a saturated code, so the instrument must not supply one.
        if (std::isnan(expected)) {
          ++saturated;
          differ += supplied ? 1 : 0;
        } else if (at < lowest || at > highest) {
          // Beyond the table the instrument sends nothing; the host extrapolates.
          ++outside;
          differ += supplied ? 1 : 0;
        } else {
          ++inside;
          // Inside the table the supplied value must equal the host's result exactly, with no
          // tolerance.
          differ += !supplied || static_cast<double>(f.companion[i]) != expected ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(total, 384000u);
  EXPECT_EQ(differ, 0u) << differ << " of " << total << " values differ from the reconstruction";
  EXPECT_GT(inside, 0u);
  if (c.reachesTheEnds) {
    EXPECT_GT(outside, 0u);
    EXPECT_GT(saturated, 0u);
  }
}

// The default load is expected to stay inside the table, while the sweep must also reach beyond it
// and into saturation.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorReconstruction,
    ::testing::Values(ReconstructionCase{"DefaultLoad", LoadSignal{}, 2.0, false},
                      // +-16 kN on the 1000 N, 2 mV/V cell sweeps the whole converter range.
                      ReconstructionCase{"FullRangeSweep", LoadSignal{0.0, 16000.0, 0.5, {}, {}}, 2.0, true}),
    [](const ::testing::TestParamInfo<ReconstructionCase>& param) { return std::string(param.param.name); });

TEST(EmulatorCompanion, SaturatedCodesRaiseTheAlarmAndHaveNoValue) {
  // 20000 / 1000 * 2 mV/V = 40 mV/V.
  Host host(streamingConfig({1, 0, 3}, 20000.0));  // 40 mV/V: beyond the converter at gain 32
  start(host, 1200000);
  host.emulator->advance(milliseconds(20));
  const auto frames = sampleFrames(host);
  ASSERT_FALSE(frames.empty());
  for (const SampleFrame& f : frames) {
    EXPECT_TRUE(f.alarm());
    EXPECT_EQ(f.validMask, 0);
    // The code is clipped at the positive limit of the 24-bit range, 8388607.
    EXPECT_EQ(f.codes[0], (1 << 23) - 1);
  }
}

TEST(EmulatorCompanion, RateBoundTablesOnlyServeTheirRateBefore0_17_12) {
  // The default bank 0 was taken at 10 Hz.
  for (const auto& [firmware, rate, valid] :
       std::vector<std::tuple<FirmwareVersion, std::uint32_t, bool>>{{{0, 17, 11}, 10000, true},
                                                                    {{0, 17, 11}, 20000, false},
                                                                    {{0, 17, 12}, 20000, true}}) {
    Host host(streamingConfig(firmware, 300.0));
    start(host, rate);
    host.emulator->advance(milliseconds(500));
    const auto frames = sampleFrames(host);
    ASSERT_FALSE(frames.empty());
    // A nonzero mask means the first frame carries at least one companion value.
    EXPECT_EQ(frames[0].validMask != 0, valid) << rate;
  }
}

TEST(EmulatorCompanion, AnEmptyTableSendsNoValuesAndSequenceZero) {
  EmulatorConfig config = streamingConfig({1, 0, 3}, 300.0);
  // Clears every bank; bank 1 then names itself but has no points and no table sequence.
  config.electricalBanks = {};
  config.electricalBanks[1].bank = 1;
  Host host(config);
  start(host, 1200000);
  host.emulator->advance(milliseconds(20));
  const auto frames = sampleFrames(host);
  ASSERT_FALSE(frames.empty());
  for (const SampleFrame& f : frames) {
    EXPECT_EQ(f.validMask, 0);
    EXPECT_EQ(f.electricalSequence, 0u);
  }
}

TEST(EmulatorStreaming, AHostThatDoesNotReadLosesFramesNotOrder) {
  EmulatorConfig config = streamingConfig({1, 0, 3}, 0.0);
  // Room for 10 frames of 140 bytes.
  config.outputLimit = 140 * 10;
  Host host(config);
  start(host, 38400000);
  host.emulator->advance(milliseconds(100));  // 256 frames due, room for 10
  const auto frames = sampleFrames(host);
  EXPECT_EQ(frames.size(), 10u);
  // 256 due less the 10 that fit.
  EXPECT_EQ(host.emulator->snapshot().framesLost, 246u);
  host.emulator->advance(milliseconds(1));
  const auto next = sampleFrames(host);
  ASSERT_FALSE(next.empty());
  SequenceTracker tracker;
  tracker.observe(frames.back().sequence);
  // The next frame's sequence jumps by exactly the 246 frames dropped. Dropped frames still use up
  // sequence numbers, and the 10 kept are the earliest.
  EXPECT_EQ(tracker.observe(next.front().sequence), 246u);
}

}  // namespace
}  // namespace halvik::vx3600::emu::testing
