// The TEDS entry points of the C interface over the real driver and the emulator: the flat
// summary of a template 33 memory (extended force units included), applying its nameplate,
// a missing chip, and the refusal while acquisition runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "capi/session.h"
#include "driver_rig.h"
#include "halvik_daq.h"
#include "session_over_rig.h"
#include "vx3600/protocol/teds_encode.h"

namespace driver_test {
namespace {

// The default TEDS sheet is kept, with only the unit code and full-scale capacity replaced. It is
// encoded into the byte image the emulator's chip returns.
std::vector<std::uint8_t> memoryWithUnit(std::uint8_t unit, double capacity) {
  halvik::TedsBridgeWriteSpec sheet = EmulatorConfig::defaultTedsSpec();
  sheet.unit = unit;
  sheet.maxPhysical = capacity;
  const auto image = halvik::vx3600::encodeTedsBridgeImage(sheet);
  return {image.begin(), image.end()};
}

TEST(TedsEntry, ReadSummarisesTheTemplate) {
  SessionOverRig s;
  HalvikDaqTedsInfo teds;
  // Filling with 0xAB makes any field or padding byte the call leaves unset show up as a wrong
  // value in the checks below.
  std::memset(&teds, 0xAB, sizeof teds);  // every byte must be written
  ASSERT_EQ(halvik_daq_read_teds(s.handle, &teds), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_EQ(teds.valid, 1);
  EXPECT_EQ(teds.result, 0);
  EXPECT_EQ(teds.template_id, 33);
  EXPECT_EQ(teds.unit_code, 4);
  EXPECT_EQ(teds.bridge_type, 2);
  // The reserved bytes must come back zeroed; the OR of all three checks them in one comparison.
  EXPECT_EQ(teds.reserved[0] | teds.reserved[1] | teds.reserved[2], 0);
  EXPECT_EQ(teds.manufacturer_id, 13721);
  EXPECT_EQ(teds.model_number, 1000);
  EXPECT_EQ(teds.serial_number, 2401170u);
  EXPECT_DOUBLE_EQ(teds.range, 1000.0);
  EXPECT_NEAR(teds.sensitivity, 2.0, 1e-6);
  EXPECT_NEAR(teds.impedance, 350.0, 0.1);
  EXPECT_NEAR(teds.excitation_nominal, 5.0, 0.1);
  EXPECT_STREQ(teds.unit_symbol, "N");
  // Only the length is checked, so the test does not depend on the stored date.
  EXPECT_EQ(std::strlen(teds.calibration_date), 10u);  // YYYY-MM-DD
  EXPECT_STREQ(teds.manufacturer, "HALVIK");
  EXPECT_STREQ(teds.model, "HLC-1000N");  // from the second page of the image
  EXPECT_EQ(s.info().teds_present, 1);
}

struct ForceUnitCase {
  std::uint8_t code;
  const char* symbol;
  double capacity;
};

class ExtendedForceUnits : public ::testing::TestWithParam<ForceUnitCase> {};

TEST_P(ExtendedForceUnits, ReadAndApplyInTheDisplayUnit) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // Each case puts a different unit code and capacity into the chip. Sensitivity stays that of the
  // default sheet.
  config.tedsMemory = memoryWithUnit(GetParam().code, GetParam().capacity);
  SessionOverRig s(config);

  HalvikDaqTedsInfo teds{};
  ASSERT_EQ(halvik_daq_read_teds(s.handle, &teds), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_EQ(teds.valid, 1);
  EXPECT_EQ(teds.unit_code, GetParam().code);
  EXPECT_STREQ(teds.unit_symbol, GetParam().symbol);
  // The tolerance is relative, one part per million of the capacity, because capacities range from
  // 2 to 16000.
  EXPECT_NEAR(teds.range, GetParam().capacity, GetParam().capacity * 1e-6);
  EXPECT_NEAR(teds.sensitivity, 2.0, 1e-5);

  // Applying writes the TEDS values as the sensor nameplate. Get_sensor, the device info and the
  // scaling mode must all reflect it.
  ASSERT_EQ(halvik_daq_apply_teds(s.handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
  HalvikDaqSensorConfig sensor{};
  ASSERT_EQ(halvik_daq_get_sensor(s.handle, &sensor), HALVIK_DAQ_OK);
  EXPECT_EQ(sensor.configured, 1);
  EXPECT_EQ(sensor.unit_code, GetParam().code);
  EXPECT_DOUBLE_EQ(sensor.range, teds.range);
  EXPECT_DOUBLE_EQ(sensor.sensitivity, teds.sensitivity);
  const HalvikDaqDeviceInfo info = s.info();
  EXPECT_EQ(info.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  EXPECT_STREQ(info.unit, GetParam().symbol);
  HalvikDaqScalingMode mode{};
  ASSERT_EQ(halvik_daq_get_scaling_mode(s.handle, &mode), HALVIK_DAQ_OK);
  EXPECT_EQ(mode, HALVIK_DAQ_SCALING_NAMEPLATE);
}

INSTANTIATE_TEST_SUITE_P(Codes, ExtendedForceUnits,
                         ::testing::Values(ForceUnitCase{46, "gf", 5000.0}, ForceUnitCase{47, "kN", 5.0},
                                           ForceUnitCase{48, "tf", 2.0}, ForceUnitCase{49, "ozf", 400.0},
                                           ForceUnitCase{50, "mN", 16000.0}, ForceUnitCase{4, "N", 250.0},
                                           ForceUnitCase{6, "kgf", 100.0}),
                         [](const auto& p) { return std::string(p.param.symbol); });

TEST(TedsEntry, AppliedNameplateScalesTheSamples) {
  // A TEDS that claims twice the capacity of the stored nameplate doubles the reading.
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  config.tedsMemory = memoryWithUnit(4, 2000.0);
  config.load.amplitude = 0.0;
  config.load.offset = 400.0;
  SessionOverRig s(config);
  ASSERT_EQ(halvik_daq_apply_teds(s.handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
  // With capacity 2000 against the stored nameplate's 1000, the constant load of 400 reads as 400
  // × 2000 / 1000 = 800. The tolerance is 1 %.
  EXPECT_NEAR(s.firstValue(), 800.0, 8.0);
}

TEST(TedsEntry, ANameplateTheValidatorRefusesIsNotApplied) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // 20000 exceeds the maximum range of 16777.215. Reading still succeeds, and only applying is
  // refused.
  config.tedsMemory = memoryWithUnit(46, 20000.0);  // beyond the largest storable range
  SessionOverRig s(config);
  HalvikDaqTedsInfo teds{};
  ASSERT_EQ(halvik_daq_read_teds(s.handle, &teds), HALVIK_DAQ_OK);
  EXPECT_EQ(teds.valid, 1);
  // The refused apply reports an invalid argument with the validator's message, and the stored
  // nameplate stays in place.
  EXPECT_EQ(halvik_daq_apply_teds(s.handle), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "量程须大于 0，最大为 16777.215（所选单位）");
  HalvikDaqSensorConfig sensor{};
  ASSERT_EQ(halvik_daq_get_sensor(s.handle, &sensor), HALVIK_DAQ_OK);
  EXPECT_EQ(sensor.unit_code, 4);  // still the stored nameplate
  EXPECT_DOUBLE_EQ(sensor.range, 1000.0);
}

TEST(TedsEntry, NoChipIsReportedInTheRecordAndRefusedByApply) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // With no TEDS memory, the chip is absent. The read still returns OK but fills the record with
  // the "not valid" values checked below.
  config.tedsMemory.reset();
  SessionOverRig s(config);
  HalvikDaqTedsInfo teds;
  std::memset(&teds, 0xAB, sizeof teds);
  ASSERT_EQ(halvik_daq_read_teds(s.handle, &teds), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_EQ(teds.valid, 0);
  EXPECT_EQ(teds.result, 1);
  EXPECT_EQ(teds.template_id, 0);
  // 255 is the bridge type reported when no template was read, as opposed to 2 for the default
  // sheet.
  EXPECT_EQ(teds.bridge_type, 255);
  EXPECT_EQ(teds.unit_symbol[0], '\0');
  EXPECT_EQ(teds.range, 0.0);

  // Apply reports not-found with its own message, and scaling stays on the stored nameplate.
  EXPECT_EQ(halvik_daq_apply_teds(s.handle), HALVIK_DAQ_ERROR_NOT_FOUND);
  EXPECT_STREQ(halvik_daq_last_error(), "No valid IEEE 1451.4 Template #33 TEDS sensor detected");
  EXPECT_EQ(s.info().active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);  // the stored nameplate stays
}

TEST(TedsEntry, RefusedWhileRunningWithoutTouchingTheInstrument) {
  SessionOverRig s;
  ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
  // The mark is taken after start, so only requests caused by the refused TEDS calls and the stop
  // are checked.
  const std::size_t mark = s.rig.mark();
  HalvikDaqTedsInfo teds{};
  EXPECT_EQ(halvik_daq_read_teds(s.handle, &teds), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_STREQ(halvik_daq_last_error(), "Stop acquisition before reading TEDS");
  EXPECT_EQ(halvik_daq_apply_teds(s.handle), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_STREQ(halvik_daq_last_error(), "Stop acquisition before applying TEDS");
  ASSERT_EQ(halvik_daq_stop(s.handle), HALVIK_DAQ_OK);
  // Neither request 0x05 nor 0x36 may appear, which shows that both refusals happen before any
  // instrument traffic.
  for (const SentRequest& r : s.rig.sentSince(mark)) {
    EXPECT_NE(r.opcode, 0x05);
    EXPECT_NE(r.opcode, 0x36);
  }
}

}  // namespace
}  // namespace driver_test
