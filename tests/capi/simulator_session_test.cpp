// The simulated instrument end to end through the C functions, and the device information record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scripted_source.h"

namespace capi_test {
namespace {

TEST(SimulatorSession, OpenRefusesANullOutput) {
  // The null output is refused, and the reason is stored for lastError.
  EXPECT_EQ(halvik_daq_open_simulator(nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "out_handle must not be NULL");
}

TEST(SimulatorSession, InformationOfAFreshSession) {
  Handle h = openSimulator();
  HalvikDaqDeviceInfo i;
  // The record is filled with 0xEE first, so any byte that get_info leaves unwritten would show up
  // in the assertions.
  std::memset(&i, 0xEE, sizeof i);
  ASSERT_EQ(halvik_daq_get_info(h, &i), HALVIK_DAQ_OK);
  EXPECT_STREQ(i.resource, "simulator://vx3600");
  EXPECT_STREQ(i.model, "VX3600-SIM");
  EXPECT_STREQ(i.vendor, "HALVIK");
  EXPECT_STREQ(i.serial, "SIM-0001");
  EXPECT_STREQ(i.unit, "N");
  EXPECT_EQ(i.firmware_major, 1);
  EXPECT_EQ(i.firmware_minor, 0);
  EXPECT_EQ(i.firmware_patch, 1);
  EXPECT_EQ(i.simulated, 1);
  EXPECT_EQ(i.streaming, 0);
  EXPECT_EQ(i.teds_present | i.portable_calibration_stored | i.excitation_preheat_supported |
                i.excitation_preheat_enabled,
            0);
  EXPECT_EQ(i.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  EXPECT_EQ(i.gain, 32);
  // The reserved fields must come back as zero, not as the 0xEE fill.
  EXPECT_EQ(i.reserved[0] | i.reserved[1] | i.reserved[2] | i.reserved[3], 0);
  EXPECT_DOUBLE_EQ(i.sample_rate_hz, 4800.0);
  EXPECT_DOUBLE_EQ(i.tare_offset, 0.0);
  // Unused bytes of the texts are zero, not left over.
  EXPECT_EQ(i.resource[127], 0);
  EXPECT_EQ(i.model[31], 0);
}

TEST(SimulatorSession, StreamsScaledFlaggedTimedSamples) {
  Handle h = openSimulator();
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(info(h).streaming, 1);

  std::vector<HalvikDaqSample> got;
  HalvikDaqSample buf[512];
  // A failed read returns true to end the wait early, and the size assertion below then reports
  // the shortfall.
  ASSERT_TRUE(eventually([&] {
    std::uint32_t n = 0;
    if (halvik_daq_read(h, buf, 512, &n, 100) != HALVIK_DAQ_OK) return true;
    got.insert(got.end(), buf, buf + n);
    return got.size() >= 1000;
  }));
  ASSERT_GE(got.size(), 1000u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const HalvikDaqSample& s = got[i];
    // 35 ± 12 N with a 1.2 N ripple, through the simulator's own scale (0.001 N per code).
    EXPECT_GE(s.value, 35.0 - 13.3);
    EXPECT_LE(s.value, 35.0 + 13.3);
    EXPECT_NEAR(s.value, s.raw * 0.001, 1e-9);
    EXPECT_EQ(s.flags, HALVIK_DAQ_FLAG_SIMULATED);
    if (i > 0) {
      // Consecutive timestamps differ by exactly one period at 4800 Hz, and the first sample
      // starts at 0, so no sample was dropped between reads.
      EXPECT_NEAR(s.time_s - got[i - 1].time_s, 1.0 / 4800.0, 1e-9);
    }
  }
  EXPECT_DOUBLE_EQ(got.front().time_s, 0.0);
  HalvikDaqStats st = stats(h);
  EXPECT_EQ(st.samples_dropped, 0u);
  EXPECT_EQ(st.samples_invalid, 0u);
  EXPECT_GE(st.samples_received, got.size());

  double offset = 0;
  ASSERT_EQ(halvik_daq_tare(h, 0.05, &offset), HALVIK_DAQ_OK) << lastError();
  // The bounds are loose around the 35 N mean, because the tare averages a stretch of the ripple.
  EXPECT_GT(offset, 20.0);
  EXPECT_LT(offset, 50.0);
  EXPECT_DOUBLE_EQ(info(h).tare_offset, offset);

  ASSERT_EQ(halvik_daq_stop(h), HALVIK_DAQ_OK);
  EXPECT_EQ(info(h).streaming, 0);
}

TEST(SimulatorSession, ASensitiveNameplateReadsTheLoadBeyondTheConverterRange) {
  // 50 mV/V over 40 N: the simulated 35 N load is about 11.7 million codes, more than 24 bits hold.
  Handle h = openSimulator();
  HalvikDaqSensorConfig config{};
  config.configured = 1;
  config.unit_code = 4;  // N
  config.sensitivity = 50.0;
  config.range = 40.0;
  ASSERT_EQ(halvik_daq_set_sensor(h, &config), HALVIK_DAQ_OK) << lastError();
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK) << lastError();
  std::vector<HalvikDaqSample> got;
  HalvikDaqSample buf[512];
  ASSERT_TRUE(eventually([&] {
    std::uint32_t n = 0;
    if (halvik_daq_read(h, buf, 512, &n, 100) != HALVIK_DAQ_OK) return true;
    got.insert(got.end(), buf, buf + n);
    return got.size() >= 1000;
  }));
  ASSERT_GE(got.size(), 1000u);
  // The factor is range times 1000 over gain times 8388608 times sensitivity: 40000 / (32 ×
  // 8388608 × 50) ≈ 2.98e-6 N per code. So 35 N reads as about 11.74 million codes.
  const double factor = 40.0 * 1000.0 / (32.0 * 8388608.0 * 50.0);
  double lowest = got.front().value;
  double highest = lowest;
  for (const HalvikDaqSample& s : got) {
    // Every raw value lies above 8388607, the largest value a signed 24-bit code holds, yet the
    // scaled values stay in the normal band without alarm flags.
    EXPECT_GT(s.raw, 8388607);
    EXPECT_NEAR(s.value, s.raw * factor, 1e-9);
    EXPECT_GE(s.value, 35.0 - 13.3);
    EXPECT_LE(s.value, 35.0 + 13.3);
    EXPECT_EQ(s.flags & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE), 0u);
    lowest = std::min(lowest, s.value);
    highest = std::max(highest, s.value);
  }
  EXPECT_GT(highest - lowest, 0.5);  // the waveform, not a flat reading at a limit
}

TEST(SimulatorSession, RawScalingReportsCounts) {
  Handle h = openSimulator();
  ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  EXPECT_STREQ(info(h).unit, "count");
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  HalvikDaqSample s{};
  ASSERT_EQ(halvik_daq_read_latest(h, &s, 30000), HALVIK_DAQ_OK) << lastError();
  // In raw mode, value is simply the code as a double. At 0.001 N per code, the lowest expected
  // load of 21.7 N is 21700 codes, which clears the bound of 20000.
  EXPECT_DOUBLE_EQ(s.value, static_cast<double>(s.raw));
  EXPECT_GT(s.raw, 20000);
}

TEST(SimulatorSession, CloseWithANullHandleKeepsTheLastError) {
  EXPECT_EQ(halvik_daq_open_simulator(nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  // Closing a null handle does nothing that disturbs the error left by the earlier call.
  halvik_daq_close(nullptr);
  EXPECT_EQ(lastError(), "out_handle must not be NULL");
}

TEST(SimulatorSession, CloseWhileStreaming) {
  Handle h = openSimulator();
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  ASSERT_TRUE(receivedAtLeast(h, 1));
  h.reset();  // must join the reader and stop the simulator without hanging or leaking
  SUCCEED();
}

TEST(InstrumentInfo, IdentityAndSourceFlagsOfAnInstrumentSession) {
  auto state = stateWith({bridgeChannel()});
  // Each source flag is switched on, so every flag in the record can be shown to pass through as
  // 1.
  state->tedsPresentFlag = true;
  state->supportsPortable = true;
  // A default record is enough to set portable_calibration_stored. The session still ends up on
  // raw, because the channel has no nameplate.
  state->portable = halvik::PortableLoadingCalibration{};
  state->supportsPreheat = true;
  state->preheatEnabled = true;
  halvik::capi::SessionSetup setup;
  setup.source = std::make_unique<ScriptedSource>(state);
  // The 200-character resource is cut to 127 characters, which leaves room for the terminator at
  // index 127 of the field.
  setup.resource = std::string(200, 'p');  // longer than the field
  setup.identity = halvik::capi::InstrumentIdentity{"VX3600", "HALVIK", "SN-0042", 0, 17, 17};
  // The handle wrapper takes ownership of the session released from makeSession.
  Handle h(halvik::capi::makeSession(std::move(setup)).release());
  const HalvikDaqDeviceInfo i = info(h);
  EXPECT_EQ(std::string(i.resource), std::string(127, 'p'));
  EXPECT_STREQ(i.model, "VX3600");
  EXPECT_STREQ(i.vendor, "HALVIK");
  EXPECT_STREQ(i.serial, "SN-0042");
  EXPECT_EQ(i.firmware_major, 0);
  EXPECT_EQ(i.firmware_minor, 17);
  EXPECT_EQ(i.firmware_patch, 17);
  EXPECT_EQ(i.simulated, 0);
  EXPECT_EQ(i.teds_present, 1);
  EXPECT_EQ(i.portable_calibration_stored, 1);
  EXPECT_EQ(i.excitation_preheat_supported, 1);
  EXPECT_EQ(i.excitation_preheat_enabled, 1);
  EXPECT_EQ(i.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_RAW);
  EXPECT_STREQ(i.unit, "count");
}

// ---- Entry checks of every session function -------------------------------------------------

struct EntryCase {
  const char* label;
  // Each call passes null for every output pointer. The functions that take no output are still
  // listed so that their handle check is covered.
  std::function<HalvikDaqStatus(HalvikDaqHandle)> call;  // with every output pointer null
  const char* nullOutputMessage;                         // null when the function has no output
};

const EntryCase kEntryCases[] = {
    {"get_info", [](HalvikDaqHandle h) { return halvik_daq_get_info(h, nullptr); }, "out_info must not be NULL"},
    {"get_sample_rate", [](HalvikDaqHandle h) { return halvik_daq_get_sample_rate(h, nullptr); },
     "out_rate_hz must not be NULL"},
    {"get_supported_rates", [](HalvikDaqHandle h) { return halvik_daq_get_supported_rates(h, nullptr, 0, nullptr); },
     "out_count must not be NULL"},
    {"get_excitation_preheat", [](HalvikDaqHandle h) { return halvik_daq_get_excitation_preheat(h, nullptr); },
     "out_enabled must not be NULL"},
    {"get_sensor", [](HalvikDaqHandle h) { return halvik_daq_get_sensor(h, nullptr); }, "out_config must not be NULL"},
    {"set_sensor", [](HalvikDaqHandle h) { return halvik_daq_set_sensor(h, nullptr); }, "config must not be NULL"},
    {"get_scaling_mode", [](HalvikDaqHandle h) { return halvik_daq_get_scaling_mode(h, nullptr); },
     "out_mode must not be NULL"},
    {"read_teds", [](HalvikDaqHandle h) { return halvik_daq_read_teds(h, nullptr); }, "out_teds must not be NULL"},
    {"get_stats", [](HalvikDaqHandle h) { return halvik_daq_get_stats(h, nullptr); }, "out_stats must not be NULL"},
    {"read", [](HalvikDaqHandle h) { return halvik_daq_read(h, nullptr, 0, nullptr, 0); },
     "out_count must not be NULL"},
    {"read_arrays",
     [](HalvikDaqHandle h) { return halvik_daq_read_arrays(h, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0); },
     "out_count must not be NULL"},
    {"read_latest", [](HalvikDaqHandle h) { return halvik_daq_read_latest(h, nullptr, 0); },
     "out_sample must not be NULL"},
    {"set_sample_rate", [](HalvikDaqHandle h) { return halvik_daq_set_sample_rate(h, 4800.0); }, nullptr},
    {"set_excitation_preheat", [](HalvikDaqHandle h) { return halvik_daq_set_excitation_preheat(h, 0); }, nullptr},
    {"set_scaling_mode", [](HalvikDaqHandle h) { return halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_AUTO); },
     nullptr},
    {"apply_teds", [](HalvikDaqHandle h) { return halvik_daq_apply_teds(h); }, nullptr},
    {"start", [](HalvikDaqHandle h) { return halvik_daq_start(h); }, nullptr},
    {"stop", [](HalvikDaqHandle h) { return halvik_daq_stop(h); }, nullptr},
    {"tare", [](HalvikDaqHandle h) { return halvik_daq_tare(h, 0.0, nullptr); }, nullptr},
    {"set_tare_offset", [](HalvikDaqHandle h) { return halvik_daq_set_tare_offset(h, 0.0); }, nullptr},
    {"clear_tare", [](HalvikDaqHandle h) { return halvik_daq_clear_tare(h); }, nullptr},
};

class EntryChecks : public ::testing::TestWithParam<EntryCase> {};

// The handle is checked before any argument. A null handle and a default-constructed session with
// no source both fail in the same way.
TEST_P(EntryChecks, NullHandleComesFirstThenTheNullOutput) {
  const EntryCase& c = GetParam();
  EXPECT_EQ(c.call(nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "Invalid or null HalvikDaqHandle");

  // A session without a source is not a usable handle either.
  HalvikDaqSession empty;
  // The session's address is passed as the handle, and without a source it is refused like a null
  // handle.
  EXPECT_EQ(c.call(&empty), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "Invalid or null HalvikDaqHandle");

  // Only functions with an output pointer get the second step, on a valid simulator handle, where
  // the null output must be the reported error.
  if (c.nullOutputMessage != nullptr) {
    Handle h = openSimulator();
    EXPECT_EQ(c.call(h), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), c.nullOutputMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, EntryChecks, ::testing::ValuesIn(kEntryCases),
                         [](const auto& p) { return caseName(p.param.label); });

}  // namespace
}  // namespace capi_test
