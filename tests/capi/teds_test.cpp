// TEDS entry points over the simulator and over a source with TEDS support.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "scripted_source.h"

namespace capi_test {
namespace {

// Builds a readout that answered with status 0 and carries a decoded bridge template. The unit
// code defaults to 4, which the summary shows as the symbol "N"; tests pass another code to reach
// units without a symbol. The manufacturer text is longer than the summary keeps, so reads also
// check truncation.
halvik::TedsReadout bridgeReadout(std::uint8_t unit = 4) {
  halvik::TedsReadout r;
  r.responded = true;
  r.status = 0;
  r.templateId = 33;
  r.manufacturerId = 13721;
  r.modelNumber = 42;
  r.serialNumber = 0x123456;
  halvik::TedsBridgeTemplate t;
  t.unit = unit;
  t.fullScale = 500.0;
  t.sensitivity = 1.5;
  t.bridgeType = 2;
  t.impedance = 350.1;
  t.excitationNominal = 5.1;
  t.calibrationDate = "2024-03-07";
  t.manufacturerText = "HALVIK Sensors With A Very Long Manufacturer Name Text";
  t.modelText = "LC-500";
  t.decoded = true;
  r.bridge = t;
  return r;
}

// The simulator has no TEDS, yet the read returns OK and reports it in the record as result 2 with
// valid 0. The record is first filled with 0xCD bytes, so the memcmp against a zeroed record
// holding only result 2 and bridge_type 255 shows that the read overwrote the whole record, not
// just the fields it sets.
TEST(TedsSimulator, ReadReportsNoSupportAndApplyIsUnsupported) {
  Handle h = openSimulator();
  HalvikDaqTedsInfo teds;
  std::memset(&teds, 0xCD, sizeof teds);
  ASSERT_EQ(halvik_daq_read_teds(h, &teds), HALVIK_DAQ_OK);
  EXPECT_EQ(teds.valid, 0);
  EXPECT_EQ(teds.result, 2);
  // The raw byte at offset 4 must also read 255, so the 0xCD fill was replaced there.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&teds)[4], 255);
  HalvikDaqTedsInfo expected{};
  expected.result = 2;
  expected.bridge_type = 255;
  EXPECT_EQ(std::memcmp(&teds, &expected, sizeof teds), 0);

  EXPECT_EQ(halvik_daq_apply_teds(h), HALVIK_DAQ_ERROR_UNSUPPORTED);
  EXPECT_EQ(lastError(), "TEDS is not available on this session");
}

// Both TEDS calls are refused while acquisition runs, each with a text naming the refused action.
TEST(TedsSimulator, RefusedWhileRunning) {
  Handle h = openSimulator();
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  HalvikDaqTedsInfo teds{};
  EXPECT_EQ(halvik_daq_read_teds(h, &teds), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Stop acquisition before reading TEDS");
  EXPECT_EQ(halvik_daq_apply_teds(h), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Stop acquisition before applying TEDS");
}

// One bridge channel on a scripted source that supports TEDS and returns the default bridge
// readout. Tests that need another answer replace state->teds before calling in.
class TedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = stateWith({bridgeChannel()});
    state->supportsTeds = true;
    state->teds = bridgeReadout();
    handle = openScripted(state);
  }
  std::shared_ptr<ScriptState> state;
  Handle handle;
};

// Every header and template field is copied into the summary, and unit code 4 is given its symbol.
// The reserved words must come back as zero.
TEST_F(TedsTest, ReadFillsTheSummary) {
  HalvikDaqTedsInfo t{};
  ASSERT_EQ(halvik_daq_read_teds(handle, &t), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(t.valid, 1);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.template_id, 33);
  EXPECT_EQ(t.unit_code, 4);
  EXPECT_EQ(t.bridge_type, 2);
  EXPECT_EQ(t.manufacturer_id, 13721);
  EXPECT_EQ(t.model_number, 42);
  EXPECT_EQ(t.serial_number, 0x123456u);
  EXPECT_DOUBLE_EQ(t.range, 500.0);
  EXPECT_DOUBLE_EQ(t.sensitivity, 1.5);
  EXPECT_DOUBLE_EQ(t.impedance, 350.1);
  EXPECT_DOUBLE_EQ(t.excitation_nominal, 5.1);
  EXPECT_STREQ(t.unit_symbol, "N");
  EXPECT_STREQ(t.calibration_date, "2024-03-07");
  // Only the first 47 characters of the long manufacturer name reach the summary.
  EXPECT_EQ(std::string(t.manufacturer), std::string("HALVIK Sensors With A Very Long Manufacturer Name Text").substr(0, 47));
  EXPECT_STREQ(t.model, "LC-500");
  EXPECT_EQ(t.reserved[0] | t.reserved[1] | t.reserved[2], 0);
}

// A sensor that responded with a nonzero status still gives an OK read. The record carries that
// status in result, with valid 0, bridge_type at its 255 default and unit 0, and apply then
// refuses as not found.
TEST_F(TedsTest, ReadWithAFailedResultIsReportedInTheRecord) {
  halvik::TedsReadout r;
  r.responded = true;
  r.status = 1;
  state->teds = r;
  HalvikDaqTedsInfo t{};
  ASSERT_EQ(halvik_daq_read_teds(handle, &t), HALVIK_DAQ_OK);
  EXPECT_EQ(t.valid, 0);
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.bridge_type, 255);
  EXPECT_EQ(t.unit_code, 0);
  EXPECT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_ERROR_NOT_FOUND);
  EXPECT_EQ(lastError(), "No valid IEEE 1451.4 Template #33 TEDS sensor detected");
}

// Template 25 without a bridge template: the header is valid, but the bridge-only fields keep
// their defaults (bridge_type 255, range 0, empty symbol), and apply refuses as not found.
TEST_F(TedsTest, ReadOfANonBridgeTemplateHasNoTemplateFields) {
  halvik::TedsReadout r = bridgeReadout();
  r.templateId = 25;
  r.bridge.reset();
  state->teds = r;
  HalvikDaqTedsInfo t{};
  ASSERT_EQ(halvik_daq_read_teds(handle, &t), HALVIK_DAQ_OK);
  EXPECT_EQ(t.valid, 1);
  EXPECT_EQ(t.template_id, 25);
  EXPECT_EQ(t.bridge_type, 255);
  EXPECT_EQ(t.range, 0.0);
  EXPECT_STREQ(t.unit_symbol, "");
  EXPECT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_ERROR_NOT_FOUND);
}

// The exception's text becomes the last error, and both calls map it to a time-out. A failed apply
// leaves no sensor override behind.
TEST_F(TedsTest, TransportFailuresGiveTheirStatus) {
  state->tedsFailure = std::make_exception_ptr(std::runtime_error("TEDS 读取超时"));
  HalvikDaqTedsInfo t{};
  EXPECT_EQ(halvik_daq_read_teds(handle, &t), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "TEDS 读取超时");
  EXPECT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_FALSE(handle.session().sensorOverride.has_value());
}

// Starting from raw scaling, apply switches the session to nameplate scaling with unit "N" and a
// factor derived from sensitivity 1.5 and range 500. It only changes the session: the script
// records no sensor calls to the instrument.
TEST_F(TedsTest, ApplyMakesTheTedsNameplateTheSessionsNameplate) {
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  ASSERT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_OK) << lastError();
  HalvikDaqSensorConfig sensor{};
  ASSERT_EQ(halvik_daq_get_sensor(handle, &sensor), HALVIK_DAQ_OK);
  EXPECT_EQ(sensor.configured, 1);
  EXPECT_EQ(sensor.unit_code, 4);
  EXPECT_DOUBLE_EQ(sensor.sensitivity, 1.5);
  EXPECT_DOUBLE_EQ(sensor.range, 500.0);
  const HalvikDaqDeviceInfo i = info(handle);
  EXPECT_EQ(i.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  EXPECT_STREQ(i.unit, "N");
  EXPECT_EQ(handle.session().scalingMode, HALVIK_DAQ_SCALING_NAMEPLATE);
  EXPECT_DOUBLE_EQ(handle.session().scale.factor, nameplateFactor(1.5, 500.0));
  // Not sent to the instrument.
  EXPECT_TRUE(state->with([](ScriptState& s) { return s.sensorCalls.empty(); }));

  // A nameplate set by the caller replaces it.
  HalvikDaqSensorConfig mine{1, 4, 0, 0, 0, 2.0, 100.0};
  // The caller's own nameplate, with range 100, takes the place of the TEDS range of 500.
  ASSERT_EQ(halvik_daq_set_sensor(handle, &mine), HALVIK_DAQ_OK) << lastError();
  ASSERT_EQ(halvik_daq_get_sensor(handle, &sensor), HALVIK_DAQ_OK);
  EXPECT_DOUBLE_EQ(sensor.range, 100.0);
}

// Unit code 54 has no sensor symbol, so the session's unit text falls back to "unit".
TEST_F(TedsTest, UnitWithoutASensorSymbolAppliesAsUnit) {
  state->teds = bridgeReadout(54);
  ASSERT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(handle.session().sensorOverrideUnitText, "unit");
  EXPECT_STREQ(info(handle).unit, "unit");
}

TEST_F(TedsTest, NameplateTheValidatorRefusesIsAnInvalidArgument) {
  halvik::TedsReadout r = bridgeReadout();
  // A sensitivity of 150 lies outside what the nameplate validator accepts. Apply reports invalid
  // argument with the validator's text and sets no override.
  r.bridge->sensitivity = 150.0;
  state->teds = r;
  EXPECT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "传感器灵敏度须为非零数，范围 -100 至 100 mV/V");
  EXPECT_FALSE(handle.session().sensorOverride.has_value());
}

// The running check comes first: the scripted source counts no TEDS reads at all.
TEST_F(TedsTest, RunningRefusesBeforeTouchingTheInstrument) {
  ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK);
  HalvikDaqTedsInfo t{};
  EXPECT_EQ(halvik_daq_read_teds(handle, &t), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(halvik_daq_apply_teds(handle), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(state->with([](ScriptState& s) { return s.tedsReads; }), 0);
}

}  // namespace
}  // namespace capi_test
