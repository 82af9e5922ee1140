// Configuration entry points: sample rate, sensor nameplate, scaling mode, excitation preheat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "scripted_source.h"

namespace capi_test {
namespace {

// Fed to set_sample_rate to check that non-finite rates are refused.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Expected text when a rate matches none of the session's supported rates.
const char* const kUnsupportedRate =
    "Unsupported sample rate for this session; query halvik_daq_get_supported_rates(handle, ...)";

// A one-channel session whose fake source records configure and sensor calls in state, so tests
// can see what reached the device.
class ConfigurationTest : public OneChannelSessionTest {
 protected:
  // Reads the session's current rate back and fails the test if the getter itself fails.
  double rate() {
    double hz = 0;
    EXPECT_EQ(halvik_daq_get_sample_rate(handle, &hz), HALVIK_DAQ_OK);
    return hz;
  }
};

// Each case runs against the rate the previous case left in place. 4799.96 is 0.04 Hz from 4800
// and 1200.05 is 0.05 Hz from 1200, and both are accepted. 4799.9 is 0.1 Hz off and is refused.
// The match is therefore absolute, somewhere between 0.05 and 0.1 Hz, not relative: 0.05/1200 is a
// larger fraction than 0.1/4800. A refused rate keeps the last accepted one, so both refusals read
// back 1200.
TEST_F(ConfigurationTest, SampleRateMatchesWithinTolerance) {
  struct Case {
    double asked;
    HalvikDaqStatus status;
    double selected;
  };
  const Case cases[] = {
      {600.0, HALVIK_DAQ_OK, 600.0},           {4799.96, HALVIK_DAQ_OK, 4800.0},
      {1200.05, HALVIK_DAQ_OK, 1200.0},        {4799.9, HALVIK_DAQ_ERROR_INVALID_ARGUMENT, 1200.0},
      {38400.0, HALVIK_DAQ_ERROR_INVALID_ARGUMENT, 1200.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(halvik_daq_set_sample_rate(handle, c.asked), c.status);
    if (c.status != HALVIK_DAQ_OK) {
      EXPECT_EQ(lastError(), kUnsupportedRate);
    }
    EXPECT_DOUBLE_EQ(rate(), c.selected);
  }
  // The stored fraction is configured, not the caller's double.
  const auto calls = state->with([](ScriptState& s) { return s.configureCalls; });
  // Only the three accepted cases reach the source. calls[1] is the 4799.96 request, configured as
  // the exact fraction 4800/1. The channel's other settings, here gain 32, go along with it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].first, kCh);
  EXPECT_EQ(calls[1].second.sampleRate.numerator, 4800u);
  EXPECT_EQ(calls[1].second.sampleRate.denominator, 1u);
  EXPECT_EQ(calls[1].second.gain, 32);
}

// The positivity check comes before the running-state check, so these get the rate text even with
// acquisition started.
TEST_F(ConfigurationTest, NonPositiveOrNonFiniteRatesAreRefusedEvenWhileRunning) {
  ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK);
  for (const double bad : {0.0, -600.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(halvik_daq_set_sample_rate(handle, bad), HALVIK_DAQ_ERROR_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(lastError(), "Sample rate must be a positive number");
  }
  // A running session refuses before looking the rate up.
  EXPECT_EQ(halvik_daq_set_sample_rate(handle, 12345.0), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Stop acquisition before changing sample rate");
  // None of the refusals, running or not, reached the source.
  EXPECT_TRUE(state->with([](ScriptState& s) { return s.configureCalls.empty(); }));
}

// The source's invalid_argument comes back as INVALID_ARGUMENT with its text verbatim. The
// session's rate stays at its previous 4800, so the copy changes only after the source accepts.
TEST_F(ConfigurationTest, RejectedConfigurationLeavesTheChannelCopyAlone) {
  state->configureFailure = std::make_exception_ptr(std::invalid_argument("Unsupported input configuration"));
  EXPECT_EQ(halvik_daq_set_sample_rate(handle, 600.0), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "Unsupported input configuration");
  EXPECT_DOUBLE_EQ(rate(), 4800.0);
}

// A null array with capacity 0 is a size query. A short buffer gets BUFFER_TOO_SMALL but is still
// filled as far as it goes: here 600 and 1200. The full count of 4 is reported in both cases.
// These 4 are this session's rates, not the library-wide table.
TEST_F(ConfigurationTest, SupportedRatesFollowTheCountedArrayRules) {
  std::uint32_t count = 0;
  EXPECT_EQ(halvik_daq_get_supported_rates(handle, nullptr, 0, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(count, 4u);
  std::vector<double> rates(4, -1.0);
  EXPECT_EQ(halvik_daq_get_supported_rates(handle, rates.data(), 4, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(rates, (std::vector<double>{600, 1200, 2400, 4800}));
  std::vector<double> small(2, -1.0);
  EXPECT_EQ(halvik_daq_get_supported_rates(handle, small.data(), 2, &count), HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(lastError(), "Rate buffer smaller than session supported rate count");
  EXPECT_EQ(small, (std::vector<double>{600, 1200}));
  EXPECT_EQ(count, 4u);
}

// Unit code 47 goes to the source as given and comes back in info as the symbol kN. The nonzero
// serial goes to the source as a present optional. Scaling switches to the nameplate.
TEST_F(ConfigurationTest, SetSensorStoresTheNameplateAndRescales) {
  HalvikDaqSensorConfig config{};
  config.configured = 1;
  config.unit_code = 47;  // kN
  config.serial_number = 777;
  config.sensitivity = 2.0;
  config.range = 5.0;
  ASSERT_EQ(halvik_daq_set_sensor(handle, &config), HALVIK_DAQ_OK) << lastError();
  const auto calls = state->with([](ScriptState& s) { return s.sensorCalls; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first.unit, 47);
  EXPECT_TRUE(calls[0].first.configured);
  EXPECT_EQ(calls[0].second, std::optional<std::uint32_t>(777));
  EXPECT_EQ(info(handle).active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  EXPECT_STREQ(info(handle).unit, "kN");

  // The getter returns the stored nameplate field by field. sensor_type reads 0 here.
  HalvikDaqSensorConfig read{};
  ASSERT_EQ(halvik_daq_get_sensor(handle, &read), HALVIK_DAQ_OK);
  EXPECT_EQ(read.configured, 1);
  EXPECT_EQ(read.unit_code, 47);
  EXPECT_EQ(read.serial_number, 777u);
  EXPECT_DOUBLE_EQ(read.sensitivity, 2.0);
  EXPECT_DOUBLE_EQ(read.range, 5.0);
  EXPECT_EQ(read.sensor_type, 0);
}

// The positional fields start with the configured flag and unit code and end with sensitivity and
// range. A serial of 0 reaches the source as nullopt, not as the number 0.
TEST_F(ConfigurationTest, SerialZeroMeansNone) {
  HalvikDaqSensorConfig config{1, 4, 0, 0, 0, 2.0, 100.0};
  ASSERT_EQ(halvik_daq_set_sensor(handle, &config), HALVIK_DAQ_OK);
  EXPECT_EQ(state->with([](ScriptState& s) { return s.sensorCalls.at(0).second; }), std::nullopt);
}

// Each case breaks one field and expects its own message. The two sensitivity cases sit at 0 and
// just above 100 and share one text. The range case is one thousandth above the 16777.215 the
// message names. sensorCalls stays empty, so validation happens before anything reaches the
// source.
TEST_F(ConfigurationTest, SetSensorValidatesBeforeTheSource) {
  struct Case {
    HalvikDaqSensorConfig config;
    const char* message;
  };
  const Case cases[] = {
      {{1, 59, 0, 0, 0, 2.0, 100.0}, "请选择传感器单位"},
      {{1, 4, 0, 0, 0, 0.0, 100.0}, "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
      {{1, 4, 0, 0, 0, 100.0000001, 100.0}, "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
      {{1, 4, 0, 0, 0, 2.0, 16777.216}, "量程须大于 0，最大为 16777.215（所选单位）"},
      // Not forced and not derivable as configured: an unconfigured nameplate is refused.
      {{0, 4, 0, 0, 0, 2.0, 0.0}, "请选择传感器单位"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halvik_daq_set_sensor(handle, &c.config), HALVIK_DAQ_ERROR_INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(lastError(), c.message);
  }
  // None of the refused configurations reached the source.
  EXPECT_TRUE(state->with([](ScriptState& s) { return s.sensorCalls.empty(); }));
}

// Configured is 0 but the unit, a nonzero sensitivity and the positive range are all valid, so the
// session marks it configured. A negative sensitivity such as -1.5 is accepted.
TEST_F(ConfigurationTest, ConfiguredFlagIsDerivedWhenNotForced) {
  HalvikDaqSensorConfig config{0, 4, 0, 0, 0, -1.5, 200.0};
  ASSERT_EQ(halvik_daq_set_sensor(handle, &config), HALVIK_DAQ_OK) << lastError();
  EXPECT_TRUE(state->with([](ScriptState& s) { return s.sensorCalls.at(0).first.configured; }));
}

// Unlike the scaling mode, the nameplate cannot change during acquisition.
TEST_F(ConfigurationTest, SetSensorIsRefusedWhileRunning) {
  ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK);
  HalvikDaqSensorConfig config{1, 4, 0, 0, 0, 2.0, 100.0};
  EXPECT_EQ(halvik_daq_set_sensor(handle, &config), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Stop acquisition before updating sensor parameters");
}

// A TEDS nameplate with sensitivity 3.0 is put in force first. The source then refuses the new
// nameplate with a runtime_error, which comes back as IO. get_sensor still reports 3.0, so a
// failed update leaves the scale in force unchanged.
TEST_F(ConfigurationTest, SourceRefusalOfASensorKeepsATedsNameplate) {
  HalvikDaqSession& s = handle.session();
  {
    // Held while the override is written and the scale refreshed.
    std::lock_guard<std::mutex> control(s.controlMutex);
    s.sensorOverride = nameplate(4, 3.0, 50.0);
    s.sensorOverrideUnitText = "N";
    s.refreshChannelsAndScale();
  }
  state->configureFailure = std::make_exception_ptr(std::runtime_error("写入传感器参数失败"));
  HalvikDaqSensorConfig config{1, 4, 0, 0, 0, 2.0, 100.0};
  EXPECT_EQ(halvik_daq_set_sensor(handle, &config), HALVIK_DAQ_ERROR_IO);
  HalvikDaqSensorConfig read{};
  ASSERT_EQ(halvik_daq_get_sensor(handle, &read), HALVIK_DAQ_OK);
  EXPECT_DOUBLE_EQ(read.sensitivity, 3.0);  // still the nameplate whose scale is in force
}

// A serial counts only if it is all decimal digits and fits in 32 bits. 4294967295 is the largest;
// one more, a sign, a suffix, empty or non-numeric text all read as 0. sensor_type follows the
// channel's type: Displacement reads as 2.
TEST_F(ConfigurationTest, GetSensorParsesOnlyPlainDecimalSerials) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  const Case cases[] = {{"12345", 12345},   {"unknown", 0},     {"", 0},          {"DEMO-F001", 0},
                        {"123abc", 0},      {"4294967295", 4294967295u}, {"4294967296", 0}, {"-5", 0}};
  for (const Case& c : cases) {
    state->channels[0].sensor.serialNumber = c.text;
    state->channels[0].sensor.bridge = nameplate();
    state->channels[0].sensor.sensorType = halvik::SensorType::Displacement;
    // Setting the mode refreshes the session's copy of the channel from state, so each case sees
    // its new serial text.
    ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_AUTO), HALVIK_DAQ_OK);  // refresh the copy
    HalvikDaqSensorConfig read{};
    ASSERT_EQ(halvik_daq_get_sensor(handle, &read), HALVIK_DAQ_OK);
    EXPECT_EQ(read.serial_number, c.expected) << c.text;
    EXPECT_EQ(read.sensor_type, 2);
  }
}

// Filling with 0xAB first exposes any byte the getter leaves unwritten, padding included. With an
// unconfigured bridge, the whole struct is zeroed, even though the channel is an Acceleration
// sensor.
TEST_F(ConfigurationTest, GetSensorWithoutAConfiguredNameplateIsAllZero) {
  state->channels[0].sensor.bridge = halvik::BridgeSensorSettings{4, 2.0, 100.0, false};
  state->channels[0].sensor.sensorType = halvik::SensorType::Acceleration;
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_AUTO), HALVIK_DAQ_OK);
  HalvikDaqSensorConfig read;
  std::memset(&read, 0xAB, sizeof read);
  ASSERT_EQ(halvik_daq_get_sensor(handle, &read), HALVIK_DAQ_OK);
  const HalvikDaqSensorConfig zero{};
  EXPECT_EQ(std::memcmp(&read, &zero, sizeof read), 0);
}

// Only the defined enum values are accepted; 4 and -1 are both refused with the same text.
TEST_F(ConfigurationTest, ScalingModeValuesAndRefusals) {
  EXPECT_EQ(halvik_daq_set_scaling_mode(handle, static_cast<HalvikDaqScalingMode>(4)), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "Invalid HalvikDaqScalingMode value");
  EXPECT_EQ(halvik_daq_set_scaling_mode(handle, static_cast<HalvikDaqScalingMode>(-1)),
            HALVIK_DAQ_ERROR_INVALID_ARGUMENT);

  state->channels[0].sensor.bridge = nameplate();
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_NAMEPLATE), HALVIK_DAQ_OK);
  HalvikDaqScalingMode mode{};
  ASSERT_EQ(halvik_daq_get_scaling_mode(handle, &mode), HALVIK_DAQ_OK);
  EXPECT_EQ(mode, HALVIK_DAQ_SCALING_NAMEPLATE);
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_get_scaling_mode(handle, &mode), HALVIK_DAQ_OK);
  EXPECT_EQ(mode, HALVIK_DAQ_SCALING_RAW);
  // Automatic reports what it resolved to, never 0.
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_AUTO), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_get_scaling_mode(handle, &mode), HALVIK_DAQ_OK);
  // With a configured nameplate, automatic resolves to nameplate scaling.
  EXPECT_EQ(mode, HALVIK_DAQ_SCALING_NAMEPLATE);
}

// The mode changes during acquisition, and the next block already uses it: raw code 1000 arrives
// as 1000 times the nameplate factor.
TEST_F(ConfigurationTest, ScalingModeMayChangeWhileRunning) {
  state->channels[0].sensor.bridge = nameplate();
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_NAMEPLATE), HALVIK_DAQ_OK);
  state->push({codeBlock(kCh, 0, {1000})});
  ASSERT_TRUE(receivedAtLeast(handle, 1));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].value, 1000.0 * nameplateFactor());
}

// Without the feature the setter answers UNSUPPORTED. With it, any nonzero value such as 7 turns
// preheat on and reads back as 1. It can be switched while acquisition runs, and info mirrors both
// flags.
TEST_F(ConfigurationTest, ExcitationPreheat) {
  std::int32_t enabled = -1;
  // An instrument without the feature.
  EXPECT_EQ(halvik_daq_set_excitation_preheat(handle, 1), HALVIK_DAQ_ERROR_UNSUPPORTED);
  EXPECT_EQ(lastError(), "Device firmware does not support excitation preheat");
  // With it, also while running.
  state->supportsPreheat = true;
  ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK);
  EXPECT_EQ(halvik_daq_set_excitation_preheat(handle, 7), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_get_excitation_preheat(handle, &enabled), HALVIK_DAQ_OK);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(info(handle).excitation_preheat_supported, 1);
  EXPECT_EQ(info(handle).excitation_preheat_enabled, 1);
  EXPECT_EQ(halvik_daq_set_excitation_preheat(handle, 0), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_get_excitation_preheat(handle, &enabled), HALVIK_DAQ_OK);
  EXPECT_EQ(enabled, 0);
}

// The simulator accepts the request but reports preheat as off.
TEST(SimulatorConfiguration, PreheatIsAcceptedWithoutEffect) {
  Handle h = openSimulator();
  EXPECT_EQ(halvik_daq_set_excitation_preheat(h, 1), HALVIK_DAQ_OK);
  std::int32_t enabled = -1;
  ASSERT_EQ(halvik_daq_get_excitation_preheat(h, &enabled), HALVIK_DAQ_OK);
  EXPECT_EQ(enabled, 0);
}

// The same calls work against the simulator. It offers 4 rates, accepts 1200 Hz, and shows the kN
// nameplate in info.
TEST(SimulatorConfiguration, RatesAndSensorThroughTheSimulator) {
  Handle h = openSimulator();
  std::uint32_t count = 0;
  ASSERT_EQ(halvik_daq_get_supported_rates(h, nullptr, 0, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(halvik_daq_set_sample_rate(h, 1200.0), HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(info(h).sample_rate_hz, 1200.0);

  HalvikDaqSensorConfig config{1, 47, 0, 0, 0, 2.0, 5.0};
  ASSERT_EQ(halvik_daq_set_sensor(h, &config), HALVIK_DAQ_OK) << lastError();
  const HalvikDaqDeviceInfo i = info(h);
  EXPECT_STREQ(i.unit, "kN");
  EXPECT_EQ(i.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  HalvikDaqSensorConfig read{};
  ASSERT_EQ(halvik_daq_get_sensor(h, &read), HALVIK_DAQ_OK);
  EXPECT_EQ(read.configured, 1);
  EXPECT_EQ(read.unit_code, 47);
  EXPECT_EQ(read.serial_number, 0u);  // the simulator's serial text is not numeric
}

}  // namespace
}  // namespace capi_test
