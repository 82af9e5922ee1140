/*
 * Drives the measurement-scenario Simulator through each configuration call and checks both what
 * it accepts and that every refusal leaves the state as it was. The fixture builds a fresh
 * ManualClock and Simulator for each test, so calls within one test build on each other: a type
 * switch made first decides which stimulus or sensor call is allowed next. Refusals go through
 * expectThrowWithText, which demands the exact exception class and message text. Changing either
 * one breaks these tests. Range and stimulus rules are probed at their edges with NaN, infinity
 * and values just past each limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scale_model.h"
#include "manual_clock.h"
#include "sim/simulator.h"
#include "sim_test_support.h"

namespace halvik {
namespace {

using testing::channelById;
using testing::expectThrowWithText;
using testing::kAi1;
using testing::kAi2;
using testing::kAi3;
using testing::kAi5;
using testing::kAi6;
using testing::kBridgeId;
using testing::kDi1;
using testing::kDi2;

// NaN and infinity probe the numeric checks below; every case that uses them expects a refusal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class SimulatorConfiguration : public ::testing::Test {
 protected:
  // clock is declared before simulator, and members initialise in declaration order, so the clock
  // already exists when it is handed to the simulator's constructor.
  SimulatorConfiguration()
      : clock(std::make_shared<testing::ManualClock>()), simulator(SimulationScenario::withMeasurements, clock) {}

  ChannelDescriptor channel(const std::string& id) const { return channelById(simulator, id); }

  // Builds a nameplate that every sensor check accepts, with the last field true. Each test
  // changes one argument to trip a single check.
  static BridgeSensorSettings nameplate(std::uint8_t unit = 4, double sensitivity = 2.0, double range = 1000.0) {
    return BridgeSensorSettings{unit, sensitivity, range, true};
  }

  std::shared_ptr<testing::ManualClock> clock;
  Simulator simulator;
};

// --- refusals while running -------------------------------------------------------------

struct RunningRefusal {
  // Each row names a call, the configuration it attempts while running, and its exact message. Two
  // message texts are in use, and both must arrive as std::logic_error.
  const char* name;
  std::function<void(Simulator&)> call;
  const char* message;
};

TEST_F(SimulatorConfiguration, EveryConfigurationIsRefusedWhileRunningAndChangesNothing) {
  const std::vector<RunningRefusal> cases{
      {"configure", [](Simulator& s) { s.configure(kBridgeId, InputSettings{SampleRate{600, 1}, 1, false}); },
       "Stop acquisition before configuring"},
      {"measurement type", [](Simulator& s) { s.configureMeasurementType(kAi1, MeasurementType::Voltage, 5.0); },
       "Stop acquisition before configuring"},
      {"excitation", [](Simulator& s) { s.configureBridgeExcitation(kAi5, 10.0); },
       "Stop acquisition before configuring"},
      {"sensor", [](Simulator& s) { s.configureSensor(kBridgeId, nameplate(), 7u); }, "请先停止采集"},
      {"calibration", [](Simulator& s) { s.saveCalibration({{0, 0}, {100, 10}}, 1); }, "请先停止采集"},
  };
  // The snapshot is taken before start, so the fields compared afterwards show that the refused
  // calls changed nothing.
  const auto before = simulator.channels();
  simulator.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type must be exactly std::logic_error. std::invalid_argument, used elsewhere for bad
    // arguments, would not pass.
    expectThrowWithText<std::logic_error>([&] { c.call(simulator); }, c.message);
  }
  const auto after = simulator.channels();
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].settings.sampleRate, before[i].settings.sampleRate);
    // Input kind changes only through configureMeasurementType, so this line also checks that the
    // refused type switch on AI1 left it IEPE.
    EXPECT_EQ(after[i].inputKind, before[i].inputKind);
    EXPECT_EQ(after[i].excitationVoltage, before[i].excitationVoltage);
    EXPECT_EQ(after[i].sensor.serialNumber, before[i].sensor.serialNumber);
  }
  // An empty recall shows that the refused saveCalibration stored nothing.
  EXPECT_TRUE(simulator.recallCalibration().empty());

  // Stopping allows configuration again.
  simulator.stop();
  // After stop the same call succeeds. The refusals above therefore came from acquisition running,
  // not from bad arguments.
  simulator.configureBridgeExcitation(kAi5, 10.0);
  EXPECT_EQ(channel(kAi5).excitationVoltage, std::optional<double>(10.0));
}

// Stimulus setters do not count as configuration. AI1 is switched to Voltage while stopped,
// because setVoltage needs a voltage input, and then both setters work during acquisition.
TEST_F(SimulatorConfiguration, StimuliMayBeSetWhileRunning) {
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  simulator.start();
  simulator.setVoltage(kAi1, 2.5);
  simulator.setIepeRms(kAi2, 1.0, 100.0);
  EXPECT_EQ(simulator.voltage(kAi1), std::optional<double>(2.5));
  EXPECT_EQ(simulator.iepeRms(kAi2), std::optional<double>(1.0));
}

// --- configure ------------------------------------------------------------------------------

TEST_F(SimulatorConfiguration, ConfigureUnknownChannelIsRefused) {
  // configure reports an unknown id with its own message. configureMeasurementType instead reports
  // an unknown channel as an unsupported mode.
  expectThrowWithText<std::invalid_argument>(
      [&] { simulator.configure("sim-bridge/ch9", InputSettings{SampleRate{4800, 1}, 32, false}); },
      "Unknown channel");
}

struct UnsupportedSettingsCase {
  const char* name;
  const char* channelId;
  InputSettings settings;
};

// Each row breaks one rule of its target channel: a rate or gain outside its lists, a zero
// numerator, or ratiometric on any input other than the fixed bridge channel.
TEST_F(SimulatorConfiguration, ConfigureRefusesUnsupportedSettingsWithoutChanges) {
  const std::vector<UnsupportedSettingsCase> cases{
      {"bridge rate 1000", kBridgeId, {SampleRate{1000, 1}, 32, false}},
      {"bridge gain 3", kBridgeId, {SampleRate{4800, 1}, 3, false}},
      {"bridge gain 64", kBridgeId, {SampleRate{4800, 1}, 64, false}},
      {"bridge invalid rate", kBridgeId, {SampleRate{0, 1}, 32, false}},
      {"analog rate 4800", kAi1, {SampleRate{4800, 1}, 1, false}},
      {"analog gain 2", kAi1, {SampleRate{12800, 1}, 2, false}},
      {"digital rate 12800", kDi1, {SampleRate{12800, 1}, 1, false}},
      {"ratiometric AI1", kAi1, {SampleRate{12800, 1}, 1, true}},
      {"ratiometric AI2", kAi2, {SampleRate{12800, 1}, 1, true}},
      {"ratiometric AI3", kAi3, {SampleRate{12800, 1}, 1, true}},
      {"ratiometric AI4", "sim-measurements/AI4", {SampleRate{12800, 1}, 1, true}},
      // AI5 and AI6 are bridge inputs, but switchable ones.
      {"ratiometric AI5", kAi5, {SampleRate{12800, 1}, 1, true}},
      {"ratiometric AI6", kAi6, {SampleRate{12800, 1}, 1, true}},
      {"ratiometric DI1", kDi1, {SampleRate{1000, 1}, 1, true}},
      {"ratiometric DI2", kDi2, {SampleRate{1000, 1}, 1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are read per row, so a refusal that still applied part of the change is caught on
    // that row.
    const auto before = channel(c.channelId).settings;
    expectThrowWithText<std::invalid_argument>([&] { simulator.configure(c.channelId, c.settings); },
                                               "Unsupported input configuration");
    const auto after = channel(c.channelId).settings;
    EXPECT_EQ(after.sampleRate, before.sampleRate);
    EXPECT_EQ(after.gain, before.gain);
    EXPECT_EQ(after.ratiometric, before.ratiometric);
  }
}

// Ratiometric is accepted on the fixed bridge channel, together with 2400 Hz and gain 8 from its
// lists, and all three are stored.
TEST_F(SimulatorConfiguration, ConfigureAcceptsRatiometricOnTheFixedBridgeChannel) {
  simulator.configure(kBridgeId, InputSettings{SampleRate{2400, 1}, 8, true});
  const auto settings = channel(kBridgeId).settings;
  EXPECT_EQ(settings.sampleRate.hertz(), 2400.0);
  EXPECT_EQ(settings.gain, 8);
  EXPECT_TRUE(settings.ratiometric);
}

// 2400/2 reduces to 1200 Hz, which is in the bridge list, so it is accepted. The stored rate keeps
// the fraction as given, 2400 over 2, and is not rewritten as 1200 over 1.
TEST_F(SimulatorConfiguration, ConfigureComparesRatesAsReducedFractions) {
  simulator.configure(kBridgeId, InputSettings{SampleRate{2400, 2}, 32, false});
  const auto rate = channel(kBridgeId).settings.sampleRate;
  EXPECT_EQ(rate.numerator, 2400u);
  EXPECT_EQ(rate.denominator, 2u);
}

// Sample rate is shared per converter. Setting AI1 to 6400 Hz moves all six inputs on
// sim-measurements/adc, while the bridge stays at 4800 and DI1 and DI2 stay at 1000.
TEST_F(SimulatorConfiguration, ConfigureChangesEveryChannelOfTheSameConverterOnly) {
  simulator.configure(kAi1, InputSettings{SampleRate{6400, 1}, 1, false});
  for (const auto& c : simulator.channels()) {
    SCOPED_TRACE(c.id);
    const bool sameConverter = c.converterId == "sim-measurements/adc";
    const double expected = sameConverter ? 6400.0 : (c.id == kBridgeId ? 4800.0 : 1000.0);
    EXPECT_EQ(c.settings.sampleRate.hertz(), expected);
  }
  // Setting DI2 to 500 Hz carries DI1 along with it and leaves the analog converter at 6400.
  simulator.configure(kDi2, InputSettings{SampleRate{500, 1}, 1, false});
  EXPECT_EQ(channel(kDi1).settings.sampleRate.hertz(), 500.0);
  EXPECT_EQ(channel(kAi1).settings.sampleRate.hertz(), 6400.0);
}

// --- configureMeasurementType -----------------------------------------------------------

struct RefusedTypeCase {
  const char* name;
  const char* channelId;
  MeasurementType type;
  std::optional<double> range;
  const char* message;
};

TEST_F(SimulatorConfiguration, MeasurementTypeRefusalsLeaveTheChannelUnchanged) {
  // Mode errors cover a type outside the channel's menu, an enum value outside the named ones, the
  // non-switchable channels and unknown ids alike. Range errors cover values other than 10 or 5,
  // and any range passed with bridge, current loop or charge.
  const std::vector<RefusedTypeCase> cases{
      {"charge on AI1", kAi1, MeasurementType::Charge, std::nullopt, "Unsupported input mode"},
      {"bridge on AI1", kAi1, MeasurementType::Bridge, std::nullopt, "Unsupported input mode"},
      {"meaningless type 6", kAi1, static_cast<MeasurementType>(6), std::nullopt, "Unsupported input mode"},
      {"digital on AI5", kAi5, MeasurementType::Digital, std::nullopt, "Unsupported input mode"},
      {"fixed bridge channel", kBridgeId, MeasurementType::Bridge, std::nullopt, "Unsupported input mode"},
      {"digital channel", kDi1, MeasurementType::Digital, std::nullopt, "Unsupported input mode"},
      {"unknown channel", "sim-measurements/AI9", MeasurementType::Voltage, std::nullopt, "Unsupported input mode"},
      {"range 7.5", kAi1, MeasurementType::Voltage, 7.5, "Unsupported voltage range"},
      {"range 0", kAi1, MeasurementType::Iepe, 0.0, "Unsupported voltage range"},
      {"range NaN", kAi1, MeasurementType::Iepe, kNaN, "Unsupported voltage range"},
      {"bridge with range 10", kAi5, MeasurementType::Bridge, 10.0, "Unsupported voltage range"},
      {"current with range 5", kAi5, MeasurementType::CurrentLoop, 5.0, "Unsupported voltage range"},
      {"charge with range 10", kAi3, MeasurementType::Charge, 10.0, "Unsupported voltage range"},
  };
  // The IEPE stimulus is set before the refusals, so the checks after the loop prove that no
  // refused call reset the type, the range or the stimulus.
  simulator.setIepeRms(kAi1, 1.0, 100.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<std::invalid_argument>(
        [&] { simulator.configureMeasurementType(c.channelId, c.type, c.range); }, c.message);
  }
  const auto ai1 = channel(kAi1);
  EXPECT_EQ(ai1.inputKind, InputKind::Iepe);
  EXPECT_EQ(ai1.measurement->current, MeasurementType::Iepe);
  EXPECT_EQ(ai1.voltageRange, std::optional<double>(10.0));
  EXPECT_EQ(simulator.iepeRms(kAi1), std::optional<double>(1.0));
  EXPECT_EQ(channel(kAi5).inputKind, InputKind::Bridge);
}

TEST_F(SimulatorConfiguration, ChargeOnAi3BecomesAnEngineeredSignalInPicocoulombs) {
  // Charge on AI3 makes it an engineered input with signal sensor number 2. It also drops the IEPE
  // range menu and has no excitation.
  simulator.configureMeasurementType(kAi3, MeasurementType::Charge, std::nullopt);
  const auto c = channel(kAi3);
  EXPECT_EQ(c.inputKind, InputKind::Engineered);
  EXPECT_EQ(c.measurement->current, MeasurementType::Charge);
  EXPECT_EQ(c.sensor.id, "sim-measurements/AI3/signal/2");
  EXPECT_EQ(c.sensor.name, "模拟信号");
  EXPECT_EQ(c.sensor.serialNumber, "DEMO-AI3");
  EXPECT_EQ(c.sensor.unitSymbol, "pC");
  EXPECT_EQ(c.scale.id, "sim-measurements-v1");
  EXPECT_EQ(c.scale.factor, 1.0);
  EXPECT_TRUE(c.scale.enabled);
  EXPECT_TRUE(c.calibrationId.empty());
  EXPECT_FALSE(c.voltageRange.has_value());
  EXPECT_TRUE(c.supportedVoltageRanges.empty());
  EXPECT_FALSE(c.excitationVoltage.has_value());
  EXPECT_TRUE(c.supportedBridgeTypes.empty());
}

struct EngineeredTypeCase {
  MeasurementType type;
  const char* unit;
  int typeNumber;
};

// Each engineered type has its own sensor id suffix, 4 for current loop and 5 for percent; bridge
// uses 3 in the channel table. Excitation and its menu are gone while the input is engineered.
TEST_F(SimulatorConfiguration, EngineeredTypesTakeTheirUnits) {
  for (const auto& c : {EngineeredTypeCase{MeasurementType::CurrentLoop, "mA", 4},
                        EngineeredTypeCase{MeasurementType::Percent, "%", 5}}) {
    SCOPED_TRACE(c.unit);
    // Each pass switches AI5 from whatever type it held before, so the second pass also covers
    // switching from one engineered type to another.
    simulator.configureMeasurementType(kAi5, c.type, std::nullopt);
    const auto ch = channel(kAi5);
    EXPECT_EQ(ch.inputKind, InputKind::Engineered);
    EXPECT_EQ(ch.sensor.unitSymbol, c.unit);
    EXPECT_EQ(ch.sensor.id, "sim-measurements/AI5/signal/" + std::to_string(c.typeNumber));
    EXPECT_EQ(ch.sensor.serialNumber, "DEMO-AI5");
    EXPECT_FALSE(ch.excitationVoltage.has_value());
    EXPECT_TRUE(ch.supportedExcitationVoltages.empty());
  }
}

TEST_F(SimulatorConfiguration, VoltageTypeNamesTheLvdtByInputPosition) {
  struct Case {
    const char* id;
    const char* letter;
  };
  // The LVDT letter follows input position, X for AI1 through W for AI6, and appears in both the
  // sensor id and the serial.
  for (const auto& c : {Case{kAi1, "X"}, Case{kAi2, "Y"}, Case{kAi3, "Z"}, Case{"sim-measurements/AI4", "U"},
                        Case{kAi5, "V"}, Case{kAi6, "W"}}) {
    SCOPED_TRACE(c.id);
    simulator.configureMeasurementType(c.id, MeasurementType::Voltage, std::nullopt);
    const auto ch = channel(c.id);
    EXPECT_EQ(ch.inputKind, InputKind::Voltage);
    EXPECT_EQ(ch.sensor.id, std::string("sim-lvdt-") + c.letter);
    EXPECT_EQ(ch.sensor.name, "LVDT 位移传感器（模拟）");
    EXPECT_EQ(ch.sensor.serialNumber, std::string("DEMO-LVDT-") + c.letter);
    EXPECT_EQ(ch.sensor.unitSymbol, "V");
    EXPECT_EQ(ch.sensor.sensorType, SensorType::Force);
    EXPECT_EQ(ch.scale.id, "sim-voltage-v1");
    EXPECT_EQ(ch.scale.factor, 1.0);
    EXPECT_EQ(ch.calibrationId, "sim-voltage-v1");
    // Every voltage input starts at 10 V with 10 and 5 offered, the same menu as IEPE.
    EXPECT_EQ(ch.voltageRange, std::optional<double>(10.0));
    EXPECT_EQ(ch.supportedVoltageRanges, (std::vector<double>{10, 5}));
    EXPECT_FALSE(ch.excitationVoltage.has_value());
    EXPECT_TRUE(ch.supportedBridgeTypes.empty());
  }
}

// Trace: Voltage at 5 gives 5. Iepe with no range gives its own stored 10. Iepe at 5, then Voltage
// with no range, gives Voltage's stored 5. Iepe with no range now gives 5. A missing range
// therefore means the range last set for that type.
TEST_F(SimulatorConfiguration, VoltageAndIepeRangesAreRememberedSeparately) {
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, 5.0);
  EXPECT_EQ(channel(kAi1).voltageRange, std::optional<double>(5.0));
  simulator.configureMeasurementType(kAi1, MeasurementType::Iepe, std::nullopt);
  EXPECT_EQ(channel(kAi1).voltageRange, std::optional<double>(10.0));
  simulator.configureMeasurementType(kAi1, MeasurementType::Iepe, 5.0);
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  EXPECT_EQ(channel(kAi1).voltageRange, std::optional<double>(5.0));
  simulator.configureMeasurementType(kAi1, MeasurementType::Iepe, std::nullopt);
  EXPECT_EQ(channel(kAi1).voltageRange, std::optional<double>(5.0));
}

// Re-selecting the type a channel already has still counts as a switch. AI1's 3 V goes back to 0,
// and AI2's IEPE stimulus is cleared.
TEST_F(SimulatorConfiguration, SwitchingTypeResetsTheVoltageAndDropsTheStimulus) {
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  simulator.setVoltage(kAi1, 3.0);
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  EXPECT_EQ(simulator.voltage(kAi1), std::optional<double>(0.0));

  simulator.setIepeRms(kAi2, 1.0, 50.0);
  simulator.configureMeasurementType(kAi2, MeasurementType::Iepe, std::nullopt);
  EXPECT_FALSE(simulator.iepeRms(kAi2).has_value());
}

// The 10 V excitation survives a detour through Voltage: it is hidden while AI5 is not a bridge
// input and comes back along with the bridge sensor and scale.
TEST_F(SimulatorConfiguration, BridgeTypeRestoresTheRememberedExcitation) {
  simulator.configureBridgeExcitation(kAi5, 10.0);
  simulator.configureMeasurementType(kAi5, MeasurementType::Voltage, std::nullopt);
  EXPECT_FALSE(channel(kAi5).excitationVoltage.has_value());
  simulator.configureMeasurementType(kAi5, MeasurementType::Bridge, std::nullopt);
  const auto c = channel(kAi5);
  EXPECT_EQ(c.inputKind, InputKind::Bridge);
  EXPECT_EQ(c.excitationVoltage, std::optional<double>(10.0));
  EXPECT_EQ(c.sensor.id, "sim-measurements/AI5/signal/3");
  EXPECT_EQ(c.scale.id, "sim-cal-m1");
  EXPECT_EQ(c.scale.factor, 0.001);
  EXPECT_TRUE(c.calibrationId.empty());
}

// --- configureBridgeExcitation -----------------------------------------------------------

TEST_F(SimulatorConfiguration, BridgeExcitationRefusals) {
  struct Case {
    const char* name;
    const char* id;
    double volts;
    const char* message;
  };
  // Two messages are used. Channels without switchable excitation, unknown ids included, get the
  // first. AI5 with any value other than 5 or 10 gets the second.
  const std::vector<Case> cases{
      {"fixed bridge channel", kBridgeId, 10.0, "此通道不支持切换桥路激励电压"},
      {"IEPE input", kAi1, 10.0, "此通道不支持切换桥路激励电压"},
      {"digital input", kDi1, 10.0, "此通道不支持切换桥路激励电压"},
      {"unknown channel", "nope", 10.0, "此通道不支持切换桥路激励电压"},
      {"7.5 V", kAi5, 7.5, "桥路激励电压仅支持 5 V 或 10 V"},
      {"0 V", kAi5, 0.0, "桥路激励电压仅支持 5 V 或 10 V"},
      {"NaN", kAi5, kNaN, "桥路激励电压仅支持 5 V 或 10 V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<std::invalid_argument>([&] { simulator.configureBridgeExcitation(c.id, c.volts); },
                                               c.message);
  }
  // After all the refusals, both bridge-kind excitations are still at 5 V.
  EXPECT_EQ(channel(kAi5).excitationVoltage, std::optional<double>(5.0));
  EXPECT_EQ(channel(kBridgeId).excitationVoltage, std::optional<double>(5.0));
}

// AI5 and AI6 hold separate excitations, so changing AI6 leaves AI5 at 5 V.
TEST_F(SimulatorConfiguration, BridgeExcitationIsStoredOnTheSwitchableBridgeInput) {
  simulator.configureBridgeExcitation(kAi6, 10.0);
  EXPECT_EQ(channel(kAi6).excitationVoltage, std::optional<double>(10.0));
  EXPECT_EQ(channel(kAi5).excitationVoltage, std::optional<double>(5.0));
  simulator.configureBridgeExcitation(kAi6, 5.0);
  EXPECT_EQ(channel(kAi6).excitationVoltage, std::optional<double>(5.0));
}

// --- setVoltage / setIepeRms -------------------------------------------------------------

TEST_F(SimulatorConfiguration, SetVoltageChecksChannelAndRange) {
  // AI1 takes the 10 V range and AI2 the 5 V range, so the edges differ. ±10 and ±5 are accepted
  // inclusive, and anything beyond them is refused. AI3 is still IEPE and is refused.
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  simulator.configureMeasurementType(kAi2, MeasurementType::Voltage, 5.0);
  struct Case {
    const char* name;
    const char* id;
    double volts;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"full range", kAi1, 10.0, true},        {"negative full range", kAi1, -10.0, true},
      {"above range", kAi1, 10.000001, false}, {"5 V range edge", kAi2, -5.0, true},
      {"above 5 V range", kAi2, 5.01, false},  {"NaN", kAi1, kNaN, false},
      {"infinity", kAi1, kInf, false},         {"IEPE input", kAi3, 1.0, false},
      {"bridge input", kAi5, 1.0, false},      {"fixed bridge", kBridgeId, 1.0, false},
      {"digital", kDi1, 1.0, false},           {"unknown", "nope", 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // before is read per row, so each refused call is compared with its exact prior value,
    // including nullopt for inputs that hold no voltage.
    const auto before = simulator.voltage(c.id);
    if (c.accepted) {
      simulator.setVoltage(c.id, c.volts);
      EXPECT_EQ(simulator.voltage(c.id), std::optional<double>(c.volts));
    } else {
      expectThrowWithText<std::invalid_argument>([&] { simulator.setVoltage(c.id, c.volts); },
                                                 "Invalid simulated voltage");
      EXPECT_EQ(simulator.voltage(c.id), before);
    }
  }
}

TEST_F(SimulatorConfiguration, SetIepeRmsChecksAmplitudeAndFrequency) {
  simulator.configureMeasurementType(kAi1, MeasurementType::Voltage, std::nullopt);
  simulator.configureMeasurementType(kAi3, MeasurementType::Iepe, 5.0);
  struct Case {
    const char* name;
    const char* id;
    double rms;
    double frequency;
    bool accepted;
  };
  // Frequency must be at least 1 Hz and below half the sample rate, so 6400 at 12800 Hz is
  // refused. rms must be zero or more, and its peak, rms times √2, must stay within the range. For
  // 10 V, 7.07 gives about 9.998 and passes, while 7.08 gives about 10.013 and fails. For AI3 at 5
  // V, 3.53 gives 4.992 and 3.54 gives 5.006.
  const std::vector<Case> cases{
      {"below half of 12800 Hz", kAi2, 1.0, 6399.9, true},
      {"half of 12800 Hz", kAi2, 1.0, 6400.0, false},
      {"peak inside 10 V", kAi2, 7.07, 100.0, true},
      {"peak beyond 10 V", kAi2, 7.08, 100.0, false},
      {"peak inside 5 V", kAi3, 3.53, 100.0, true},
      {"peak beyond 5 V", kAi3, 3.54, 100.0, false},
      {"zero rms", kAi2, 0.0, 100.0, true},
      {"negative rms", kAi2, -0.1, 100.0, false},
      {"NaN rms", kAi2, kNaN, 100.0, false},
      {"1 Hz", kAi2, 1.0, 1.0, true},
      {"below 1 Hz", kAi2, 1.0, 0.999, false},
      {"NaN frequency", kAi2, 1.0, kNaN, false},
      {"infinite frequency", kAi2, 1.0, kInf, false},
      {"voltage input", kAi1, 1.0, 100.0, false},
      {"bridge input", kAi5, 1.0, 100.0, false},
      {"fixed bridge", kBridgeId, 1.0, 100.0, false},
      {"unknown", "nope", 1.0, 100.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AI1 is a voltage input here, so a refusal must leave its IEPE reading empty rather than
    // create one.
    const auto before = simulator.iepeRms(c.id);
    if (c.accepted) {
      simulator.setIepeRms(c.id, c.rms, c.frequency);
      EXPECT_EQ(simulator.iepeRms(c.id), std::optional<double>(c.rms));
    } else {
      expectThrowWithText<std::invalid_argument>([&] { simulator.setIepeRms(c.id, c.rms, c.frequency); },
                                                 "无效的模拟 IEPE 电压或参考频率");
      EXPECT_EQ(simulator.iepeRms(c.id), before);
    }
  }
}

// The frequency bound follows the configured rate. At 6400 Hz the limit moves to 3200, with 3200
// itself excluded.
TEST_F(SimulatorConfiguration, SetIepeRmsFollowsTheConfiguredRate) {
  simulator.configure(kAi2, InputSettings{SampleRate{6400, 1}, 1, false});
  simulator.setIepeRms(kAi2, 1.0, 3199.9);
  expectThrowWithText<std::invalid_argument>([&] { simulator.setIepeRms(kAi2, 1.0, 3200.0); },
                                             "无效的模拟 IEPE 电压或参考频率");
}

// --- configureSensor ------------------------------------------------------------------------

TEST_F(SimulatorConfiguration, ConfigureSensorValidatesTheNameplateBeforeTheChannel) {
  // The nameplate's own messages come first, even for a channel that would be refused.
  expectThrowWithText<std::invalid_argument>(
      [&] { simulator.configureSensor(kAi1, BridgeSensorSettings{4, 2.0, 1000.0, false}, std::nullopt); },
      "请选择传感器单位");
  // Sensitivity 0 is refused with the sensitivity message, and the fixed bridge channel would
  // otherwise pass the channel check.
  expectThrowWithText<std::invalid_argument>(
      [&] { simulator.configureSensor(kBridgeId, nameplate(4, 0.0), std::nullopt); },
      "传感器灵敏度须为非零数，范围 -100 至 100 mV/V");
  // A range of 16777.216 is refused with the range message, again on a channel that would be
  // accepted.
  expectThrowWithText<std::invalid_argument>(
      [&] { simulator.configureSensor(kBridgeId, nameplate(4, 2.0, 16777.216), std::nullopt); },
      "量程须大于 0，最大为 16777.215（所选单位）");
  // No refused nameplate reached the channel; the bridge sensor record is still absent.
  EXPECT_FALSE(channel(kBridgeId).sensor.bridge.has_value());
}

TEST_F(SimulatorConfiguration, ConfigureSensorNeedsABridgeInput) {
  for (const char* id : {kAi1, kDi1, "nope"}) {
    SCOPED_TRACE(id);
    expectThrowWithText<std::invalid_argument>([&] { simulator.configureSensor(id, nameplate(), 5u); },
                                               "请选择桥式通道");
  }
  // AI5 counts as a bridge input only while its type is Bridge. After switching to Voltage, the
  // sensor call is refused like any other non-bridge input.
  simulator.configureMeasurementType(kAi5, MeasurementType::Voltage, std::nullopt);
  expectThrowWithText<std::invalid_argument>([&] { simulator.configureSensor(kAi5, nameplate(), 5u); },
                                             "请选择桥式通道");
}

TEST_F(SimulatorConfiguration, ConfigureSensorBuildsTheRatiometricNameplateScale) {
  // The channel itself is not ratiometric; the nameplate scale is built as if it were.
  ASSERT_FALSE(channel(kBridgeId).settings.ratiometric);
  simulator.configureSensor(kBridgeId, nameplate(47, 2.0, 1000.0), 123456u);
  const auto c = channel(kBridgeId);
  ASSERT_TRUE(c.sensor.bridge.has_value());
  EXPECT_EQ(c.sensor.bridge->unit, 47);
  EXPECT_EQ(c.sensor.bridge->sensitivity, 2.0);
  EXPECT_EQ(c.sensor.bridge->range, 1000.0);
  EXPECT_EQ(c.sensor.serialNumber, "123456");
  EXPECT_EQ(c.sensor.unitSymbol, "kN");
  EXPECT_EQ(c.sensor.id, "sensor-force-1");
  EXPECT_EQ(c.scale.id, "nameplate-ratiometric-adc24");
  // Factor traced: 1000 times range, divided by gain times 8388608 times sensitivity. With range
  // 1000, gain 32 and sensitivity 2.0, that is 1,000,000 / 536,870,912. The gain is the channel's
  // own 32.
  EXPECT_DOUBLE_EQ(c.scale.factor, 1'000'000.0 / (32.0 * 8388608.0 * 2.0));
  EXPECT_EQ(c.scale.fullScale, std::optional<double>(1000.0));
  // Full scale of the converter at gain 32 and 2 mV/V maps to the rated range.
  EXPECT_NEAR(scaledValue(8388608.0 * 32.0 * 2.0 / 1000.0, c.scale), 1000.0, 1e-9);
}

TEST_F(SimulatorConfiguration, ConfigureSensorSerialText) {
  simulator.configureSensor(kBridgeId, nameplate(), 0u);
  EXPECT_EQ(channel(kBridgeId).sensor.serialNumber, "unknown");
  // Serial 0 reads as unknown, while the largest 32-bit value is printed in full.
  simulator.configureSensor(kBridgeId, nameplate(), 4294967295u);
  EXPECT_EQ(channel(kBridgeId).sensor.serialNumber, "4294967295");
  // Passing no serial keeps the previous text instead of resetting it.
  simulator.configureSensor(kBridgeId, nameplate(), std::nullopt);
  EXPECT_EQ(channel(kBridgeId).sensor.serialNumber, "4294967295");
}

TEST_F(SimulatorConfiguration, ConfigureSensorUsesSoftwareUnitsAndTheChannelGain) {
  simulator.configure(kAi5, InputSettings{SampleRate{12800, 1}, 1, false});
  simulator.configureSensor(kAi5, nameplate(58, -1.5, 20.0), std::nullopt);
  const auto c = channel(kAi5);
  EXPECT_EQ(c.sensor.unitSymbol, "°C");
  EXPECT_EQ(c.sensor.serialNumber, "DEMO-AI5");
  // On AI5 the gain is 1, so the factor is 1000 × 20 / (1 × 8388608 × −1.5), which is negative
  // because the sensitivity is. Unit 58 shows as °C, and with no serial the channel keeps
  // DEMO-AI5.
  EXPECT_DOUBLE_EQ(c.scale.factor, 1000.0 * 20.0 / (1.0 * 8388608.0 * -1.5));
}

// --- saveCalibration / recallCalibration -------------------------------------------------

TEST_F(SimulatorConfiguration, SavedCalibrationIsRecalledInAscendingInputOrder) {
  EXPECT_TRUE(simulator.recallCalibration().empty());
  const auto scaleBefore = channel(kBridgeId).scale;
  // Points are given in descending input order. The recall returns them sorted by input, with each
  // value still paired to its own input.
  simulator.saveCalibration({{300, 30}, {200, 20}, {100, 10}}, 99);
  const auto points = simulator.recallCalibration();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].input, 100);
  EXPECT_EQ(points[0].value, 10);
  EXPECT_EQ(points[1].input, 200);
  EXPECT_EQ(points[2].input, 300);
  EXPECT_EQ(points[2].value, 30);
  // Channel scales are not touched by a save.
  EXPECT_EQ(channel(kBridgeId).scale.id, scaleBefore.id);
  EXPECT_EQ(channel(kBridgeId).scale.factor, scaleBefore.factor);
}

TEST_F(SimulatorConfiguration, RefusedCalibrationKeepsThePreviousOne) {
  simulator.saveCalibration({{0, 0}, {100, 10}}, 1);
  // A single point is refused. So is a set whose value falls from 10 to 5 while the input rises.
  expectThrowWithText<std::invalid_argument>([&] { simulator.saveCalibration({{0, 0}}, 1); },
                                             "标定需要 2 至 11 个有效加载点");
  expectThrowWithText<std::invalid_argument>(
      [&] { simulator.saveCalibration({{0, 0}, {100, 10}, {200, 5}}, 1); },
      "载荷与原始码不单调，请检查加载方向和采集点");
  // After both refusals, the earlier two-point calibration is still the one recalled.
  const auto points = simulator.recallCalibration();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].input, 100);
}

}  // namespace
}  // namespace halvik
