// Channel choice, scale choice (nameplate, portable calibration, raw) and the commit rule.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "capi/scale_choice.h"
#include "scripted_source.h"

namespace capi_test {
namespace {

// Builds the derived voltage channel that belongs to a bridge channel. Its id is the bridge id
// plus "/voltage", and the tests below show that this exact id is what pairs it with its bridge.
// For example, "dev/ch1" yields "dev/ch1/voltage".
halvik::ChannelDescriptor voltageCompanionOf(const std::string& bridgeId) {
  auto v = bridgeChannel(bridgeId + "/voltage");
  v.electricalVoltage = true;
  v.derived = true;
  return v;
}

// The companion is listed ahead of its bridge channel, so choosing "dev/ch1" proves that voltage
// channels are passed over rather than the first entry being taken. Pairing still finds the
// companion, although it comes earlier in the list.
TEST(ChannelChoice, ServesTheFirstNonVoltageChannelAndPairsItsCompanion) {
  auto state = stateWith({voltageCompanionOf("dev/ch1"), bridgeChannel("dev/ch1"), bridgeChannel("dev/ch2")});
  Handle h = openScripted(state);
  EXPECT_EQ(h.session().channelId, "dev/ch1");
  ASSERT_TRUE(h.session().voltageCompanion.has_value());
  EXPECT_EQ(h.session().voltageCompanion->id, "dev/ch1/voltage");
}

// The only companion here has the id "dev/other/voltage", which does not match "dev/ch1/voltage",
// so the served channel gets no companion.
TEST(ChannelChoice, ACompanionOfAnotherChannelIsNotPaired) {
  auto state = stateWith({voltageCompanionOf("dev/other"), bridgeChannel("dev/ch1")});
  Handle h = openScripted(state);
  EXPECT_EQ(h.session().channelId, "dev/ch1");
  EXPECT_FALSE(h.session().voltageCompanion.has_value());
}

// When every channel is a voltage channel, the choice falls back to list order and serves
// "a/voltage" instead of refusing the session.
TEST(ChannelChoice, OnlyVoltageChannelsServesTheFirst) {
  auto state = stateWith({voltageCompanionOf("a"), voltageCompanionOf("b")});
  Handle h = openScripted(state);
  EXPECT_EQ(h.session().channelId, "a/voltage");
}

// The session is built through makeSession directly so that the thrown error can be caught. The
// test also checks that the source it took ownership of is destroyed on the way out.
TEST(ChannelChoice, NoChannelsRefusesTheSession) {
  auto state = stateWith({});
  halvik::capi::SessionSetup setup;
  setup.source = std::make_unique<ScriptedSource>(state);
  try {
    (void)halvik::capi::makeSession(std::move(setup));
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DAQ session reported no channels");
  }
  EXPECT_TRUE(state->destroyed);  // the source goes with the failed session
}

// ---- Nameplate and raw ----------------------------------------------------------------------

TEST(ScaleChoice, AutomaticUsesTheNameplateWhenConfiguredElseRaw) {
  // The assertions pair activeScaling 1 with the nameplate scale id, 3 with "raw", and, further
  // down, 2 with the stored portable calibration.
  auto with = bridgeChannel();
  with.sensor.bridge = nameplate(4, 2.0, 1000.0);
  auto state = stateWith({with});
  Handle h = openScripted(state);
  EXPECT_EQ(h.session().activeScaling, 1);
  EXPECT_EQ(h.session().scale.id, "nameplate-ratiometric-adc24");
  EXPECT_DOUBLE_EQ(h.session().scale.factor, nameplateFactor());
  EXPECT_EQ(h.session().unitText, "N");

  auto unconfigured = bridgeChannel();
  // These are the same numbers as the nameplate above, but the last flag is false. The test treats
  // that as unconfigured, so the choice drops to raw counts with the scale disabled.
  unconfigured.sensor.bridge = halvik::BridgeSensorSettings{4, 2.0, 1000.0, false};
  Handle raw = openScripted(stateWith({unconfigured}));
  EXPECT_EQ(raw.session().activeScaling, 3);
  EXPECT_EQ(raw.session().scale.id, "raw");
  EXPECT_FALSE(raw.session().scale.enabled);
  EXPECT_EQ(raw.session().unitText, "count");
}

// With a non-ratiometric input, a real instrument refuses the nameplate and falls to raw, with
// activeScaling 3.
TEST(ScaleChoice, NameplateNeedsARatiometricInputOnAnInstrument) {
  auto c = bridgeChannel();
  c.settings.ratiometric = false;
  c.sensor.bridge = nameplate();
  Handle instrument = openScripted(stateWith({c}));
  EXPECT_EQ(instrument.session().activeScaling, 3);
  // The simulator's codes are ratiometric whatever the setting says.
  c.scale.enabled = false;
  Handle simulated = openScripted(stateWith({c}), /*simulated=*/true);
  EXPECT_EQ(simulated.session().activeScaling, 1);
}

TEST(ScaleChoice, UnitTextFallsBackToTheSensorSymbolOutsideTheCatalogue) {
  auto c = bridgeChannel();
  c.sensor.bridge = nameplate(54);  // a nameplate code without a sensor-table row
  c.sensor.unitSymbol = "pC";
  Handle h = openScripted(stateWith({c}));
  EXPECT_EQ(h.session().activeScaling, 1);
  // Unit code 54 has no catalogue text, so the unit text comes from the sensor's own symbol. The
  // nameplate is still used.
  EXPECT_EQ(h.session().unitText, "pC");
}

TEST(ScaleChoice, SimulatorShortcutTakesTheChannelScale) {
  auto c = bridgeChannel();
  c.scale = halvik::ScaleModel{"sim-cal-1", 0.001, 0.0, true, {}, false, {}, {}, 0.0};
  // The sensor symbol is empty, so the "N" asserted below cannot come from it.
  c.sensor.unitSymbol = "";
  Handle h = openScripted(stateWith({c}), /*simulated=*/true);
  EXPECT_EQ(h.session().activeScaling, 1);
  EXPECT_EQ(h.session().scale.id, "sim-cal-1");
  EXPECT_EQ(h.session().unitText, "N");
  // Raw mode can still be forced after the shortcut; it replaces the channel scale and gives
  // activeScaling 3.
  ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  EXPECT_EQ(h.session().activeScaling, 3);
}

// The refusal leaves the stored mode at AUTO. get_scaling_mode then reports NAMEPLATE, the mode
// that AUTO resolved to, not the stored AUTO value.
TEST(ScaleChoice, ModeTwoOnTheSimulatorIsRefusedAndKeepsThePreviousScaling) {
  Handle h = openSimulator();
  EXPECT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Device firmware does not support portable multi-point calibration");
  HalvikDaqScalingMode mode{};
  ASSERT_EQ(halvik_daq_get_scaling_mode(h, &mode), HALVIK_DAQ_OK);
  EXPECT_EQ(mode, HALVIK_DAQ_SCALING_NAMEPLATE);
  EXPECT_EQ(h.session().scalingMode, HALVIK_DAQ_SCALING_AUTO);
}

// ---- Portable calibration -------------------------------------------------------------------

// A channel, companion and stored calibration that pass every check.
struct PortableFixture {
  // Every field matches its counterpart: table id 77 with the companion scale suffix and the
  // profile's table sequence, gain 32 in both places, and the same nameplate on the channel and in
  // the record. Each check case spoils one of them.
  halvik::ChannelDescriptor bridge = bridgeChannel("dev/ch1");
  halvik::ChannelDescriptor voltage = voltageCompanionOf("dev/ch1");
  halvik::PortableLoadingCalibration cal;
  bool supports = true;

  PortableFixture() {
    bridge.sensor.bridge = nameplate(4, 2.0, 1000.0);
    bridge.sensor.sensorType = halvik::SensorType::Force;
    voltage.electricalRateIndependent = true;
    voltage.electricalTableComplete = true;
    // In this profile, 77 is the table sequence and 32 is the gain. The check cases change these
    // to 78 and 16 to break the match with the stored record.
    voltage.electrical = halvik::DeviceElectricalProfile{77, 0, 4800000, 32, false, {{-8388608, -78125}, {8388607, 78125}}};
    voltage.scale.id = "firmware-electrical-v1/77";
    // The three points rise together on both axes, so they pass the monotonic check. With three
    // points they are also inside the accepted count; one point and twelve points both fail.
    cal.points = {{0.0, 0.0}, {1000.0, 100.0}, {2000.0, 200.0}};
    cal.sensor = nameplate(4, 2.0, 1000.0);
    cal.sensorSerial = "12345";
    cal.scaleId = "loading/1";
    cal.electricalTableId = 77;
    cal.gain = 32;
    cal.direction = 1;
    cal.wiring = 0;
    cal.ratiometric = true;
    // An unbound record is still rejected in automatic mode, as the skip test below shows.
    cal.boundToInstrument = true;
  }
  // Builds a new script state from the fixture's current fields on each call. Any spoil must
  // therefore be applied before this is called to reach the session.
  std::shared_ptr<ScriptState> state() const {
    auto s = stateWith({bridge, voltage});
    s->supportsPortable = supports;
    s->portable = cal;
    return s;
  }
};

TEST(PortableCalibration, AutomaticModePrefersAValidStoredCalibration) {
  PortableFixture f;
  Handle h = openScripted(f.state());
  const HalvikDaqSession& s = h.session();
  EXPECT_EQ(s.activeScaling, 2);
  EXPECT_EQ(s.scale.id, "loading/1");
  // The full scale of 1000 is the nameplate range given to both the channel and the record.
  EXPECT_TRUE(s.scale.electricalInput);
  ASSERT_TRUE(s.scale.fullScale.has_value());
  EXPECT_DOUBLE_EQ(*s.scale.fullScale, 1000.0);
  EXPECT_EQ(s.unitText, "N");
  EXPECT_EQ(s.scale.points.size(), 3u);
}

TEST(PortableCalibration, EmptyNameGetsTheDefaultId) {
  PortableFixture f;
  f.cal.scaleId.clear();
  Handle h = openScripted(f.state());
  EXPECT_EQ(h.session().scale.id, "portable-cal");
}

// The "no channel nameplate" case below removes the nameplate in the same way but keeps the id
// "loading/1", and it fails. So the stored scale id decides whether the nameplate comparison
// applies at all.
TEST(PortableCalibration, IndependentOutputNeedsNoBridgeNameplate) {
  PortableFixture f;
  f.cal.scaleId = "multipoint/torque";
  f.bridge.sensor.bridge.reset();
  Handle h = openScripted(f.state());
  EXPECT_EQ(h.session().activeScaling, 2);
  ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION), HALVIK_DAQ_OK) << lastError();
}

TEST(PortableCalibration, AutomaticModeSkipsOnePointOrUnboundCalibrations) {
  // One fixture is spoiled per pass: either the point count is cut to one or the instrument
  // binding is cleared. Both must leave automatic mode on the nameplate.
  for (const bool onePoint : {true, false}) {
    PortableFixture f;
    if (onePoint) {
      f.cal.points.resize(1);
    } else {
      f.cal.boundToInstrument = false;
    }
    Handle h = openScripted(f.state());
    EXPECT_EQ(h.session().activeScaling, 1) << onePoint;  // falls through to the nameplate
  }
}

// A check case consists of a label, which becomes the test name, an edit that breaks the valid
// fixture, and the exact error text that mode two must report.
struct PortableCheck {
  const char* label;
  std::function<void(PortableFixture&)> spoil;
  const char* message;
};

class PortableChecks : public ::testing::TestWithParam<PortableCheck> {};

// Automatic mode and an explicit request must disagree in how they fail. Automatic mode silently
// keeps another scale, while mode two fails with a message. In both cases the stored mode and the
// active scale must be left unchanged.
TEST_P(PortableChecks, ModeTwoReportsTheFirstFailedCheckAndAutomaticFallsBack) {
  PortableFixture f;
  GetParam().spoil(f);
  Handle h = openScripted(f.state());
  // This captures whatever automatic mode chose, so the refused request can be shown to leave it
  // exactly as it was.
  const std::int32_t before = h.session().activeScaling;
  EXPECT_NE(before, 2);  // automatic mode skipped it silently
  EXPECT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), GetParam().message);
  EXPECT_EQ(h.session().scalingMode, HALVIK_DAQ_SCALING_AUTO);
  EXPECT_EQ(h.session().activeScaling, before);
}

const char* const kNoSupport = "Device firmware does not support portable multi-point calibration";
const char* const kNoTable = "No valid portable multi-point calibration table is stored on this VX3600";
const char* const kElectrical = "Portable calibration requires valid dual-bank electrical calibration matching current gain";
const char* const kUnit = "Stored portable calibration has an unrecognized engineering unit code";
const char* const kTable = "Stored portable calibration does not match the device's current electrical calibration table";
const char* const kSensor = "Stored portable calibration does not match current sensor serial, direction, gain, or wiring";
const char* const kNameplate = "Stored portable calibration does not match current nameplate unit, sensitivity, or range";

// The cases are listed in the order the checks run. The second case breaks both support and the
// points, and still expects the support message, which shows that the first failed check wins.
INSTANTIATE_TEST_SUITE_P(
    InOrder, PortableChecks,
    ::testing::Values(
        PortableCheck{"unsupported", [](PortableFixture& f) { f.supports = false; }, kNoSupport},
        PortableCheck{"unsupported beats every later check",
                      [](PortableFixture& f) {
                        // This also empties the points, which would give kNoTable if the support
                        // check did not come first.
                        f.supports = false;
                        f.cal.points.clear();
                      },
                      kNoSupport},
        PortableCheck{"one point", [](PortableFixture& f) { f.cal.points.resize(1); }, kNoTable},
        PortableCheck{"twelve points", [](PortableFixture& f) { f.cal.points.resize(12); }, kNoTable},
        PortableCheck{"no companion", [](PortableFixture& f) { f.voltage.id = "x/voltage"; }, kElectrical},
        PortableCheck{"rate-dependent table",
                      [](PortableFixture& f) { f.voltage.electricalRateIndependent = false; }, kElectrical},
        PortableCheck{"incomplete table", [](PortableFixture& f) { f.voltage.electricalTableComplete = false; },
                      kElectrical},
        PortableCheck{"companion at another rate", [](PortableFixture& f) { f.voltage.settings.sampleRate = {600, 1}; },
                      kElectrical},
        PortableCheck{"table for another gain", [](PortableFixture& f) { f.voltage.electrical->gain = 16; },
                      kElectrical},
        PortableCheck{"companion not ratiometric", [](PortableFixture& f) { f.voltage.settings.ratiometric = false; },
                      kElectrical},
        PortableCheck{"unit outside the catalogue", [](PortableFixture& f) { f.cal.sensor.unit = 51; }, kUnit},
        PortableCheck{"other table sequence", [](PortableFixture& f) { f.voltage.electrical->tableSequence = 78; },
                      kTable},
        PortableCheck{"other companion scale", [](PortableFixture& f) { f.voltage.scale.id = "firmware-electrical-v1/78"; },
                      kTable},
        PortableCheck{"other gain", [](PortableFixture& f) { f.cal.gain = 16; }, kSensor},
        PortableCheck{"other ratiometric", [](PortableFixture& f) { f.cal.ratiometric = false; }, kSensor},
        PortableCheck{"other wiring", [](PortableFixture& f) { f.cal.wiring = 1; }, kSensor},
        PortableCheck{"other serial", [](PortableFixture& f) { f.cal.sensorSerial = "54321"; }, kSensor},
        PortableCheck{"other sensitivity", [](PortableFixture& f) { f.cal.sensor.sensitivity = 2.0000001; }, kNameplate},
        PortableCheck{"no channel nameplate", [](PortableFixture& f) { f.bridge.sensor.bridge.reset(); }, kNameplate},
        PortableCheck{"non-monotonic points",
                      [](PortableFixture& f) { f.cal.points = {{0, 0}, {100, 10}, {200, 5}}; },
                      "Stored portable calibration points are invalid: 载荷与原始码不单调，请检查加载方向和采集点"}),
    [](const auto& p) { return caseName(p.param.label); });

// A missing record reports the same text as a record with the wrong number of points.
TEST(PortableCalibration, ModeTwoWithoutAStoredRecordUsesTheTableText) {
  PortableFixture f;
  auto state = f.state();
  state->portable.reset();
  Handle h = openScripted(state);
  EXPECT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), kNoTable);
}

// Setting a sensor override moves a session that was on the portable calibration back to the
// nameplate.
TEST(PortableCalibration, OverrideNameplateDisablesTheAutomaticChoice) {
  PortableFixture f;
  Handle h = openScripted(f.state());
  ASSERT_EQ(h.session().activeScaling, 2);
  {
    // The override fields and the refresh are changed under controlMutex, so the new override and
    // the scale derived from it take effect together.
    std::lock_guard<std::mutex> control(h.session().controlMutex);
    h.session().sensorOverride = nameplate(4, 2.0, 1000.0);
    h.session().sensorOverrideUnitText = "N";
    h.session().refreshChannelsAndScale();
  }
  EXPECT_EQ(h.session().activeScaling, 1);
}

// ---- Commit rule ----------------------------------------------------------------------------

TEST(ScaleCommit, IdenticalRefreshKeepsTareAndBufferAndAChangeClearsThem) {
  // This fills the buffer with 10 samples and sets a tare of 5.0 before the scale is switched, so
  // that the commit rule can be seen acting on both.
  auto c = bridgeChannel();
  c.sensor.bridge = nameplate();
  auto state = stateWith({c});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  state->push({rampBlock("dev/ch1", 0, 10)});
  ASSERT_TRUE(receivedAtLeast(h, 10));
  ASSERT_EQ(halvik_daq_stop(h), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_set_tare_offset(h, 5.0), HALVIK_DAQ_OK);

  // Asking for the nameplate explicitly yields the same scale, kind and unit.
  ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_NAMEPLATE), HALVIK_DAQ_OK);
  // An explicit nameplate request produces a scale that compares equal to the current one, so the
  // buffer and the tare survive.
  EXPECT_EQ(stats(h).buffered, 10u);
  EXPECT_DOUBLE_EQ(info(h).tare_offset, 5.0);

  ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  // Raw is a different scale, so committing it empties the buffer, clears the tare to zero and
  // changes the unit.
  EXPECT_EQ(stats(h).buffered, 0u);
  EXPECT_DOUBLE_EQ(info(h).tare_offset, 0.0);
  EXPECT_STREQ(info(h).unit, "count");
}

TEST(ScaleCommit, FailedRefreshKeepsTheScaleInForce) {
  auto c = bridgeChannel();
  c.sensor.bridge = nameplate();
  auto state = stateWith({c});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_set_tare_offset(h, 1.0), HALVIK_DAQ_OK);
  // The injected failure makes the channel refresh throw. The error text passes through unchanged
  // and is reported as a timeout status.
  state->channelsFailure = std::make_exception_ptr(std::runtime_error("通讯超时"));
  EXPECT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "通讯超时");
  // The failure is cleared right after the refused call, so only that call meets it.
  state->channelsFailure = nullptr;
  // Nothing from the failed request is committed: the mode, the active scale and the tare of 1.0
  // all stay as they were.
  EXPECT_EQ(h.session().scalingMode, HALVIK_DAQ_SCALING_AUTO);
  EXPECT_EQ(h.session().activeScaling, 1);
  EXPECT_DOUBLE_EQ(info(h).tare_offset, 1.0);
}

TEST(ScaleCommit, SameScaleComparesEveryValueShapingField) {
  const halvik::ScaleModel base{"s", 2.0, 1.0, true, {{0, 0}, {1, 1}}, false, 10.0, {}, 0.0};
  EXPECT_TRUE(halvik::capi::sameScale(base, base));
  // Each change alters exactly one field that shapes the values. Every one of them must make the
  // copy compare unequal to the base.
  const std::function<void(halvik::ScaleModel&)> changes[] = {
      [](auto& s) { s.id = "t"; },          [](auto& s) { s.factor = 2.5; },
      [](auto& s) { s.offset = 0.5; },      [](auto& s) { s.enabled = false; },
      [](auto& s) { s.electricalInput = true; }, [](auto& s) { s.fullScale.reset(); },
      [](auto& s) { s.fullScale = 11.0; },  [](auto& s) { s.points.pop_back(); },
      [](auto& s) { s.points[1].value = 2; }, [](auto& s) { s.points[1].input = 2; },
  };
  for (const auto& change : changes) {
    halvik::ScaleModel other = base;
    change(other);
    EXPECT_FALSE(halvik::capi::sameScale(base, other));
  }
  // baseOffset and referenceFrequency are left out of the comparison, so changing them does not
  // count as a new scale.
  halvik::ScaleModel irrelevant = base;
  irrelevant.baseOffset = 3.0;
  irrelevant.referenceFrequency = 100.0;
  EXPECT_TRUE(halvik::capi::sameScale(base, irrelevant));
}

}  // namespace
}  // namespace capi_test
