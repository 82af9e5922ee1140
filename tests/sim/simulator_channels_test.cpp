/*
 * Checks the channel list the Simulator builds for each scenario: the single fixed bridge channel,
 * the order of all nine channels in the measurement scenario, and every field of the eight
 * measurement inputs. expectBridgeChannel pins each listed descriptor field of the bridge channel
 * and is reused by three tests, so changing one of that channel's defaults fails all three
 * together. The measurement inputs run as one parameterised test. Its table holds only the fields
 * that differ between inputs; the rest follow from whether the label starts with 'A' and from the
 * input kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/simulator.h"
#include "sim_test_support.h"

namespace halvik {
namespace {

using testing::channelById;

// Converts rates to hertz so a whole list can be compared with plain numbers. Hertz alone hides
// how a rate is written, because 2400/2 and 1200/1 both give 1200, so denominators are checked
// separately where that matters.
std::vector<double> hertzOf(const std::vector<SampleRate>& rates) {
  std::vector<double> out;
  for (const auto& rate : rates) out.push_back(rate.hertz());
  return out;
}

// Asserts every field of the fixed bridge channel, covering both the values it sets and the fields
// that must stay empty, false or zero. A changed default in any listed field fails here.
void expectBridgeChannel(const ChannelDescriptor& c) {
  EXPECT_EQ(c.id, "sim-bridge/ch1");
  EXPECT_EQ(c.label, "AI1");
  EXPECT_EQ(c.deviceId, "sim-bridge");
  EXPECT_EQ(c.deviceName, "VX3600（模拟）");
  EXPECT_EQ(c.converterId, "sim-bridge/adc");
  EXPECT_EQ(c.clockId, "sim-bridge/clock");
  EXPECT_EQ(c.inputKind, InputKind::Bridge);
  EXPECT_EQ(c.settings.sampleRate.numerator, 4800u);
  EXPECT_EQ(c.settings.sampleRate.denominator, 1u);
  EXPECT_EQ(c.settings.gain, 32);
  EXPECT_FALSE(c.settings.ratiometric);
  EXPECT_EQ(hertzOf(c.supportedRates), (std::vector<double>{600, 1200, 2400, 4800}));
  // Comparing hertz alone would let an unreduced fraction such as 1200/2 pass for 600. Every rate
  // the bridge offers must be written over 1.
  for (const auto& rate : c.supportedRates) EXPECT_EQ(rate.denominator, 1u);
  EXPECT_EQ(c.supportedGains, (std::vector<std::uint16_t>{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(c.sensor.id, "sensor-force-1");
  EXPECT_EQ(c.sensor.name, "测力传感器（模拟）");
  EXPECT_EQ(c.sensor.serialNumber, "DEMO-F001");
  EXPECT_EQ(c.sensor.unitSymbol, "N");
  EXPECT_FALSE(c.sensor.bridge.has_value());
  EXPECT_FALSE(c.sensor.voltage.has_value());
  EXPECT_EQ(c.sensor.sensorType, SensorType::Force);
  EXPECT_EQ(c.scale.id, "sim-cal-1");
  EXPECT_EQ(c.scale.factor, 0.001);
  EXPECT_EQ(c.scale.offset, 0.0);
  EXPECT_TRUE(c.scale.enabled);
  EXPECT_TRUE(c.scale.points.empty());
  EXPECT_FALSE(c.scale.electricalInput);
  EXPECT_FALSE(c.scale.fullScale.has_value());
  EXPECT_TRUE(c.calibrated);
  // ASSERT ends the check here so the next line never dereferences an empty optional.
  ASSERT_TRUE(c.excitationVoltage.has_value());
  EXPECT_EQ(*c.excitationVoltage, 5.0);
  // Everything else is empty, false or zero.
  EXPECT_FALSE(c.derived);
  EXPECT_FALSE(c.electricalVoltage);
  EXPECT_FALSE(c.electrical.has_value());
  EXPECT_FALSE(c.electricalTableComplete);
  EXPECT_FALSE(c.measurementSwitchable);
  EXPECT_FALSE(c.voltageRange.has_value());
  EXPECT_TRUE(c.calibrationId.empty());
  EXPECT_TRUE(c.supportedVoltageRanges.empty());
  EXPECT_TRUE(c.supportedBridgeTypes.empty());
  EXPECT_TRUE(c.supportedExcitationVoltages.empty());
  EXPECT_FALSE(c.bridgeInputLimit.has_value());
  EXPECT_FALSE(c.measurement.has_value());
  EXPECT_FALSE(c.quantity.has_value());
}

// In the bridge-only scenario the list holds exactly one channel. Neither stimulus query returns a
// value for it.
TEST(SimulatorChannels, BridgeOnlyListsTheBridgeChannelAlone) {
  const Simulator simulator(SimulationScenario::bridgeOnly);
  const auto channels = simulator.channels();
  ASSERT_EQ(channels.size(), 1u);
  expectBridgeChannel(channels[0]);
  EXPECT_FALSE(simulator.voltage(testing::kBridgeId).has_value());
  EXPECT_FALSE(simulator.iepeRms(testing::kBridgeId).has_value());
}

// A scenario value cast from 7 must still give the bridge-only list, rather than throwing or
// returning an empty list.
TEST(SimulatorChannels, UnknownScenarioBuildsBridgeOnly) {
  const Simulator simulator(static_cast<SimulationScenario>(7));
  const auto channels = simulator.channels();
  ASSERT_EQ(channels.size(), 1u);
  expectBridgeChannel(channels[0]);
}

// The order is checked in full: the bridge channel first, then AI1 to AI6, then DI1 and DI2.
// Adding the second device must leave the bridge channel's fields unchanged.
TEST(SimulatorChannels, WithMeasurementsListsBridgeThenAnalogThenDigital) {
  const Simulator simulator(SimulationScenario::withMeasurements);
  const auto channels = simulator.channels();
  std::vector<std::string> ids;
  for (const auto& c : channels) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sim-bridge/ch1", "sim-measurements/AI1", "sim-measurements/AI2",
                                           "sim-measurements/AI3", "sim-measurements/AI4", "sim-measurements/AI5",
                                           "sim-measurements/AI6", "sim-measurements/DI1", "sim-measurements/DI2"}));
  expectBridgeChannel(channels.front());
}

// Editing the returned vector, including a vector nested inside a descriptor, must not reach the
// simulator's own descriptors. A later channels() call still shows label AI1 and six gains.
TEST(SimulatorChannels, ChannelListIsACopy) {
  Simulator simulator(SimulationScenario::bridgeOnly);
  auto channels = simulator.channels();
  channels[0].label = "changed";
  channels[0].supportedGains.clear();
  EXPECT_EQ(simulator.channels()[0].label, "AI1");
  EXPECT_EQ(simulator.channels()[0].supportedGains.size(), 6u);
}

// One row per measurement input, holding only the fields that vary by input. The converter, clock,
// rates, ranges and excitation are derived in the test body.
struct MeasurementChannelCase {
  const char* label;
  InputKind kind;
  std::vector<MeasurementType> supported;
  MeasurementType current;
  const char* sensorId;
  const char* sensorName;
  const char* serial;
  const char* unit;
  const char* scaleId;
  double factor;
  const char* calibrationId;
};

class SimulatorMeasurementChannel : public ::testing::TestWithParam<MeasurementChannelCase> {};

TEST_P(SimulatorMeasurementChannel, HasItsConstructedFields) {
  const auto& p = GetParam();
  const Simulator simulator(SimulationScenario::withMeasurements);
  const std::string id = std::string("sim-measurements/") + p.label;
  const ChannelDescriptor c = channelById(simulator, id);
  // Labels beginning with 'A' are the analog inputs, on the adc converter at 12800 Hz by default.
  // The D inputs run on the digital converter at 1000 Hz.
  const bool analog = p.label[0] == 'A';

  EXPECT_EQ(c.label, p.label);
  EXPECT_EQ(c.deviceId, "sim-measurements");
  EXPECT_EQ(c.deviceName, "多类型采集器（模拟）");
  EXPECT_EQ(c.converterId, analog ? "sim-measurements/adc" : "sim-measurements/digital");
  EXPECT_EQ(c.clockId, "sim-measurements/clock");
  EXPECT_EQ(c.inputKind, p.kind);
  EXPECT_EQ(c.settings.sampleRate.hertz(), analog ? 12800.0 : 1000.0);
  EXPECT_EQ(c.settings.gain, 1);
  EXPECT_FALSE(c.settings.ratiometric);
  EXPECT_EQ(hertzOf(c.supportedRates), analog ? (std::vector<double>{6400, 12800}) : (std::vector<double>{500, 1000}));
  EXPECT_EQ(c.supportedGains, (std::vector<std::uint16_t>{1}));
  // Only analog inputs may switch measurement type, yet every input reports a measurement block.
  // The ASSERT guards the two dereferences below.
  EXPECT_EQ(c.measurementSwitchable, analog);
  ASSERT_TRUE(c.measurement.has_value());
  EXPECT_EQ(c.measurement->supported, p.supported);
  EXPECT_EQ(c.measurement->current, p.current);
  EXPECT_TRUE(c.calibrated);

  EXPECT_EQ(c.sensor.id, p.sensorId);
  EXPECT_EQ(c.sensor.name, p.sensorName);
  EXPECT_EQ(c.sensor.serialNumber, p.serial);
  EXPECT_EQ(c.sensor.unitSymbol, p.unit);
  EXPECT_EQ(c.sensor.sensorType, SensorType::Force);
  EXPECT_FALSE(c.sensor.bridge.has_value());
  EXPECT_FALSE(c.sensor.voltage.has_value());
  EXPECT_EQ(c.scale.id, p.scaleId);
  EXPECT_EQ(c.scale.factor, p.factor);
  EXPECT_EQ(c.scale.offset, 0.0);
  EXPECT_TRUE(c.scale.enabled);
  EXPECT_TRUE(c.scale.points.empty());
  EXPECT_FALSE(c.scale.fullScale.has_value());
  EXPECT_FALSE(c.scale.referenceFrequency.has_value());
  EXPECT_EQ(c.scale.baseOffset, 0.0);
  EXPECT_EQ(c.calibrationId, p.calibrationId);

  // Range options belong only to IEPE-kind inputs. They start at 10 V, with 10 and 5 offered in
  // that order.
  if (p.kind == InputKind::Iepe) {
    EXPECT_EQ(c.voltageRange, std::optional<double>(10.0));
    EXPECT_EQ(c.supportedVoltageRanges, (std::vector<double>{10, 5}));
  } else {
    EXPECT_FALSE(c.voltageRange.has_value());
    EXPECT_TRUE(c.supportedVoltageRanges.empty());
  }
  // Excitation belongs only to bridge-kind inputs: AI5 and AI6 start at 5 V, offer 10 and 5, and
  // list three bridge types.
  if (p.kind == InputKind::Bridge) {
    EXPECT_EQ(c.excitationVoltage, std::optional<double>(5.0));
    EXPECT_EQ(c.supportedExcitationVoltages, (std::vector<double>{10, 5}));
    EXPECT_EQ(c.supportedBridgeTypes,
              (std::vector<BridgeType>{BridgeType::Type0, BridgeType::Type1, BridgeType::Type2}));
  } else {
    EXPECT_FALSE(c.excitationVoltage.has_value());
    EXPECT_TRUE(c.supportedExcitationVoltages.empty());
    EXPECT_TRUE(c.supportedBridgeTypes.empty());
  }

  // Only the analog inputs hold a simulated voltage, starting at 0; no stimulus yet.
  EXPECT_EQ(simulator.voltage(id), analog ? std::optional<double>(0.0) : std::nullopt);
  EXPECT_FALSE(simulator.iepeRms(id).has_value());
}

using MT = MeasurementType;
// Type menus shared by the rows. AI1 and AI2 offer voltage and IEPE; AI3 and AI4 add charge; AI5
// and AI6 offer voltage, bridge, current loop and percent.
const std::vector<MT> kVoltageIepe{MT::Voltage, MT::Iepe};
const std::vector<MT> kVoltageIepeCharge{MT::Voltage, MT::Iepe, MT::Charge};
const std::vector<MT> kVoltageBridgeCurrentPercent{MT::Voltage, MT::Bridge, MT::CurrentLoop, MT::Percent};
constexpr const char* kAccelerometer = "三轴加速度传感器（模拟）";
constexpr double kGFactor = 1.0197162129779282;

// The name generator returns the label, so each row runs as its own named test, AI1 through DI2.
// AI1 to AI4 share one accelerometer sensor, serial and scale, while AI5 and AI6 differ from each
// other only in serial and sensor id.
INSTANTIATE_TEST_SUITE_P(
    AllEight, SimulatorMeasurementChannel,
    ::testing::Values(
        MeasurementChannelCase{"AI1", InputKind::Iepe, kVoltageIepe, MT::Iepe, "sim-measurements/AI1/signal/1",
                               kAccelerometer, "DEMO-A001", "g(acc)", "sim-cal-a1-g", kGFactor, "sim-iepe-v1"},
        MeasurementChannelCase{"AI2", InputKind::Iepe, kVoltageIepe, MT::Iepe, "sim-measurements/AI2/signal/1",
                               kAccelerometer, "DEMO-A001", "g(acc)", "sim-cal-a1-g", kGFactor, "sim-iepe-v1"},
        MeasurementChannelCase{"AI3", InputKind::Iepe, kVoltageIepeCharge, MT::Iepe,
                               "sim-measurements/AI3/signal/1", kAccelerometer, "DEMO-A001", "g(acc)",
                               "sim-cal-a1-g", kGFactor, "sim-iepe-v1"},
        MeasurementChannelCase{"AI4", InputKind::Iepe, kVoltageIepeCharge, MT::Iepe,
                               "sim-measurements/AI4/signal/1", kAccelerometer, "DEMO-A001", "g(acc)",
                               "sim-cal-a1-g", kGFactor, "sim-iepe-v1"},
        MeasurementChannelCase{"AI5", InputKind::Bridge, kVoltageBridgeCurrentPercent, MT::Bridge,
                               "sim-measurements/AI5/signal/3", "测力传感器（模拟）", "DEMO-AI5", "N", "sim-cal-m1",
                               0.001, ""},
        MeasurementChannelCase{"AI6", InputKind::Bridge, kVoltageBridgeCurrentPercent, MT::Bridge,
                               "sim-measurements/AI6/signal/3", "测力传感器（模拟）", "DEMO-AI6", "N", "sim-cal-m1",
                               0.001, ""},
        MeasurementChannelCase{"DI1", InputKind::Engineered, {MT::Digital}, MT::Digital,
                               "sim-measurements/DI1/signal", "模拟信号", "DEMO-DI1", "1", "sim-measurements-v1", 1.0,
                               ""},
        MeasurementChannelCase{"DI2", InputKind::Engineered, {MT::Digital}, MT::Digital,
                               "sim-measurements/DI2/signal", "模拟信号", "DEMO-DI2", "1", "sim-measurements-v1", 1.0,
                               ""}),
    [](const ::testing::TestParamInfo<MeasurementChannelCase>& caseInfo) { return std::string(caseInfo.param.label); });

}  // namespace
}  // namespace halvik
