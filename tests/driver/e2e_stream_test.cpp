// Streaming from the emulated instrument at the highest rate with electrical frames, through
// the pseudo-terminal, the real driver and the C interface: every sample arrives once and in
// order, nothing is dropped, and the sample times follow the instrument's clock.
//
// The run lasts HALVIK_E2E_STREAM_SECONDS seconds of sample time (60 when unset); the default
// test run sets a shorter one and the full minute runs under the ctest label "long".
// HALVIK_E2E_CLOCK_TOLERANCE_MS sets the bound on the sample times after the clock ratio
// settles (1 ms in ordinary builds; none in sanitizer builds, see below).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "halvik_daq.h"

namespace e2e {
namespace {

constexpr double kRateHz = 38400.0;
// The load is a pure sine (no offset, no noise), so the raw codes of consecutive samples
// obey the sine's recurrence and a lost, repeated or reordered frame shows in them.
constexpr double kSineAmplitude = 400.0;  // N, of the emulated sensor's 1000 N
constexpr double kSineHz = 50.0;
// The ratio of host to device clock is smoothed from the first second of device time on;
// times are compared with the device clock after this much sample time.
constexpr double kSettleSeconds = 3.0;
constexpr double kClockTolerance = 1e-3;
constexpr double kClockWindow = 0.05;  // the driver accepts ratios within 5 % of 1

double streamSeconds() {
  const char* text = std::getenv("HALVIK_E2E_STREAM_SECONDS");
  if (text == nullptr || *text == '\0') return 60.0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return end != text && *end == '\0' && seconds > 0 ? seconds : 60.0;
}

// The bound on the deviation from the device clock, in seconds: the environment's, else
// the build's default.
std::optional<double> clockTolerance() {
  const char* text = std::getenv("HALVIK_E2E_CLOCK_TOLERANCE_MS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const double ms = std::strtod(text, &end);
    if (end != text && *end == '\0' && ms > 0) return ms * 1e-3;
  }
#ifdef HALVIK_E2E_DEFAULT_CLOCK_TOLERANCE_MS
  return HALVIK_E2E_DEFAULT_CLOCK_TOLERANCE_MS * 1e-3;
#else
  return std::nullopt;
#endif
}

struct Handle {
  HalvikDaqHandle h = nullptr;
  ~Handle() { halvik_daq_close(h); }
};

// What the checks need of every sample, kept small: a minute at 38400 Hz is 2.3 million.
struct Kept {
  double time;
  std::int32_t raw;
};

TEST(EndToEndStreaming, EverySampleOnceInOrderOnTheDeviceClockAt38400HzWithElectricalFrames) {
  if (emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program";
  const double seconds = streamSeconds();
  const auto wanted = static_cast<std::uint64_t>(std::llround(seconds * kRateHz));
  RecordProperty("stream_seconds", std::to_string(seconds));

  EmulatorProcess emu({"--firmware", "0.17.12", "--rate", "38400", "--noise", "0", "--sine",
                       std::to_string(kSineAmplitude) + ":" + std::to_string(kSineHz)});
  Handle s;
  ASSERT_EQ(halvik_daq_open(emu.port().c_str(), &s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_EQ(halvik_daq_set_sample_rate(s.h, kRateHz), HALVIK_DAQ_OK) << halvik_daq_last_error();
  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(s.h, &info), HALVIK_DAQ_OK);
  ASSERT_EQ(info.sample_rate_hz, kRateHz);
  ASSERT_EQ(info.excitation_preheat_supported, 1) << "the instrument must offer electrical values";

  std::vector<Kept> kept;
  kept.reserve(wanted + 65536);
  std::vector<HalvikDaqSample> chunk(16384);
  std::uint32_t flagged = 0;
  std::uint32_t firstFlags = 0;

  ASSERT_EQ(halvik_daq_start(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  // Bounded by the instrument's own pace plus a wide allowance for a loaded machine.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::duration<double>(seconds * 3 + 60));
  const auto consume = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (chunk[i].flags != 0 && flagged++ == 0) firstFlags = chunk[i].flags;
      kept.push_back(Kept{chunk[i].time_s, chunk[i].raw});
    }
  };
  while (kept.size() < wanted && std::chrono::steady_clock::now() < giveUp) {
    std::uint32_t n = 0;
    const HalvikDaqStatus st = halvik_daq_read(s.h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 200);
    ASSERT_EQ(st, HALVIK_DAQ_OK) << halvik_daq_last_error();
    consume(n);
  }
  ASSERT_EQ(halvik_daq_stop(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  // What is left after the stop stays readable; then the session reports that it is stopped.
  for (;;) {
    std::uint32_t n = 0;
    const HalvikDaqStatus st = halvik_daq_read(s.h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 0);
    if (st == HALVIK_DAQ_ERROR_INVALID_STATE) break;
    ASSERT_EQ(st, HALVIK_DAQ_OK) << halvik_daq_last_error();
    consume(n);
  }
  ASSERT_GE(kept.size(), wanted) << "samples stopped arriving";

  // Every stored record was read once; none was overwritten, none is invalid or flagged.
  HalvikDaqStats stats{};
  ASSERT_EQ(halvik_daq_get_stats(s.h, &stats), HALVIK_DAQ_OK);
  EXPECT_EQ(stats.samples_received, kept.size());
  EXPECT_EQ(stats.samples_dropped, 0u);
  EXPECT_EQ(stats.samples_invalid, 0u);
  EXPECT_EQ(stats.buffered, 0u);
  EXPECT_EQ(flagged, 0u) << "first flags 0x" << std::hex << firstFlags;

  // Order and continuity in the values: a sine sampled evenly satisfies
  // x[k+1] - 2cos(w)x[k] + x[k-1] = 0 up to rounding and the emulator's microsecond
  // quantisation of sample times; a missing or repeated frame of 15 samples breaks it by
  // far more at any phase.
  std::int32_t peak = 0;
  for (const Kept& k : kept) peak = std::max(peak, std::abs(k.raw));
  ASSERT_GT(peak, 10000) << "the sine did not reach the converter";
  const double w = 2 * std::numbers::pi * kSineHz / kRateHz;
  const double bound = peak * w * w + 4 * peak * 2 * std::numbers::pi * kSineHz * 1e-6 + 4;
  std::uint64_t broken = 0;
  std::size_t firstBroken = 0;
  for (std::size_t k = 1; k + 1 < kept.size(); ++k) {
    const double residual = kept[k + 1].raw - 2 * std::cos(w) * kept[k].raw + kept[k - 1].raw;
    if (std::abs(residual) > bound && broken++ == 0) firstBroken = k;
  }
  EXPECT_EQ(broken, 0u) << "first at sample " << firstBroken << " (bound " << bound << " codes)";

  // Times: strictly increasing, and sample k lies k periods of the instrument's clock after
  // the first one, up to one constant offset (the host's reception delay).
  std::uint64_t backwards = 0;
  for (std::size_t k = 1; k < kept.size(); ++k) backwards += kept[k].time <= kept[k - 1].time ? 1 : 0;
  EXPECT_EQ(backwards, 0u);

  // The driver maps device time to host time with a clock ratio taken from the packets'
  // arrival times, and only a ratio within 5 % of 1 is ever accepted. Always required: that
  // bound, counted from the first sample.
  std::uint64_t outsideWindow = 0;
  std::size_t firstOutside = 0;
  for (std::size_t k = 1; k < kept.size(); ++k) {
    const double device = static_cast<double>(k) / kRateHz;
    if (std::abs(kept[k].time - kept[0].time - device) > kClockWindow * device + kClockTolerance &&
        outsideWindow++ == 0) {
      firstOutside = k;
    }
  }
  EXPECT_EQ(outsideWindow, 0u) << "first at sample " << firstOutside;

  // Once the ratio has settled the times stay within 1 ms of the device clock, up to one
  // constant offset (the reception delay of the first packet), even though frames that
  // queued while the host was busy arrive late; how closely they do is recorded too.
  const auto settled = static_cast<std::size_t>(kSettleSeconds * kRateHz);
  if (kept.size() <= settled + static_cast<std::size_t>(kRateHz)) {
    ADD_FAILURE() << "the run is too short to judge the clock after it settles";
    return;
  }
  std::vector<double> offsets;
  offsets.reserve(kept.size() - settled);
  for (std::size_t k = settled; k < kept.size(); ++k) offsets.push_back(kept[k].time - static_cast<double>(k) / kRateHz);
  std::vector<double> sorted = offsets;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double offset = sorted[sorted.size() / 2];
  double worst = 0;
  std::size_t worstAt = settled;
  std::size_t within = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const double deviation = std::abs(offsets[i] - offset);
    within += deviation <= kClockTolerance ? 1 : 0;
    if (deviation > worst) {
      worst = deviation;
      worstAt = settled + i;
    }
  }
  RecordProperty("clock_worst_deviation_ms", std::to_string(worst * 1e3));
  RecordProperty("clock_share_within_1ms", std::to_string(static_cast<double>(within) / offsets.size()));
  if (const auto tolerance = clockTolerance()) {
    EXPECT_LE(worst, *tolerance) << "at sample " << worstAt << " (offset " << offset << " s)";
  }
}

}  // namespace
}  // namespace e2e
