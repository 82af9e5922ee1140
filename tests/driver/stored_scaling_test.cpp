// A portable calibration stored in the emulated instrument, seen through the C interface:
// automatic scaling takes a usable one bound to the instrument, the portable-calibration mode
// refuses with the reason when it is unusable, and a record written through the driver is in
// force after the next refresh.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bound_record.h"
#include "capi/session.h"
#include "driver_rig.h"
#include "unusable_records.h"
#include "halvik_daq.h"
#include "session_over_rig.h"
#include "vx3600/driver/source.h"
#include "vx3600/protocol/portable_image.h"

namespace driver_test {
namespace {

using halvik::PortableLoadingCalibration;

// Taken on the default emulator (1000 N at 2 mV/V, serial 20240117, table 7), but calibrated
// at twice the nameplate's output per microvolt, so its scale is told apart by the values.
PortableLoadingCalibration usableRecord() {
  // A code of 5000 gives 1000 N here, so the steady load reads 800 through the record and 400
  // through the nameplate.
  return recordBoundToDefaultEmulator({{0.0, 0.0}, {5000.0, 1000.0}, {10000.0, 2000.0}}, "loading/bench-7");
}

// A constant load with no swing, so the first value shows which scale is in force.
EmulatorConfig steadyLoad(EmulatorConfig config) {
  config.load.amplitude = 0.0;
  config.load.offset = 400.0;
  return config;
}

struct SteadySession : SessionOverRig {
  // prepare is passed on to SessionOverRig unchanged.
  explicit SteadySession(EmulatorConfig config, const std::function<void(Emulator&)>& prepare = {})
      : SessionOverRig(steadyLoad(std::move(config)), prepare) {}

  std::uint8_t activeScaling() { return info().active_scaling; }
};

// Defaults to firmware 1.0.3.
EmulatorConfig withRecord(const PortableLoadingCalibration& record, FirmwareVersion fw = {1, 0, 3}) {
  EmulatorConfig config = firmwareConfig(fw.major, fw.minor, fw.patch);
  config.portableImage = halvik::vx3600::encodePortableCalibration(record);
  return config;
}

TEST(PortableScaling, AutomaticModeTakesABoundRecord) {
  SteadySession s(withRecord(usableRecord()));
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION);
  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(s.handle, &info), HALVIK_DAQ_OK);
  EXPECT_STREQ(info.unit, "N");
  EXPECT_EQ(info.portable_calibration_stored, 1);
  // A tolerance of 1%.
  EXPECT_NEAR(s.firstValue(), 800.0, 8.0);  // the record's scale, not the nameplate's 400

  ASSERT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_NAMEPLATE), HALVIK_DAQ_OK);
  EXPECT_NEAR(s.firstValue(), 400.0, 4.0);
}

TEST(PortableScaling, AnUnboundRecordOnlyByRequest) {
  PortableLoadingCalibration record = usableRecord();
  record.boundToInstrument = false;
  SteadySession s(withRecord(record));
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  ASSERT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION), HALVIK_DAQ_OK)
      << halvik_daq_last_error();
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION);
  EXPECT_NEAR(s.firstValue(), 800.0, 8.0);
}

TEST(PortableScaling, MultipointRecordWithItsOwnNameplate) {
  PortableLoadingCalibration record = usableRecord();
  record.scaleId = "multipoint/bench-7";
  // Unit 47 makes the session report kN, the unit the record carries.
  record.sensor = {47, 1.0, 3.0, true};  // kN: the record's own output
  SteadySession s(withRecord(record));
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION);
  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(s.handle, &info), HALVIK_DAQ_OK);
  EXPECT_STREQ(info.unit, "kN");
}

struct RefusalCase {
  const char* name;
  std::function<EmulatorConfig()> config;
  const char* message;
};

class PortableModeRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PortableModeRefusals, KeepThePreviousModeAndFallBackInAutomatic) {
  SteadySession s(GetParam().config());
  // Automatic mode skips the unusable record silently.
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  // Raw is set first, so a refused request can be seen to leave the mode as it was.
  ASSERT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  // The request fails with an invalid-state error and the message named by the case.
  EXPECT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION),
            HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_STREQ(halvik_daq_last_error(), GetParam().message);
  HalvikDaqScalingMode mode{};
  ASSERT_EQ(halvik_daq_get_scaling_mode(s.handle, &mode), HALVIK_DAQ_OK);
  EXPECT_EQ(mode, HALVIK_DAQ_SCALING_RAW);
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_RAW);
}

EmulatorConfig changedRecord(const std::function<void(PortableLoadingCalibration&)>& change) {
  PortableLoadingCalibration record = usableRecord();
  change(record);
  return withRecord(record);
}

constexpr const char* kIdentityMismatch =
    "Stored portable calibration does not match current sensor serial, direction, gain, or wiring";

INSTANTIATE_TEST_SUITE_P(
    Cases, PortableModeRefusals,
    ::testing::Values(
        RefusalCase{"FirmwareWithoutSupport",
                    [] {
                      // Firmware 0.17.12, with a record present that it cannot use.
                      EmulatorConfig c = firmwareConfig(0, 17, 12);
                      c.portableImage = halvik::vx3600::encodePortableCalibration(usableRecord());
                      return c;
                    },
                    "Device firmware does not support portable multi-point calibration"},
        RefusalCase{"NoneStored", [] { return firmwareConfig(1, 0, 3); },
                    "No valid portable multi-point calibration table is stored on this VX3600"},
        RefusalCase{"NoElectricalTable",
                    [] {
                      EmulatorConfig c = withRecord(usableRecord());
                      // Both banks are cleared, keeping their index, as in the driver test.
                      for (std::uint8_t b = 0; b < 2; ++b) {
                        c.electricalBanks[b] = halvik::vx3600::ElectricalBank{};
                        c.electricalBanks[b].bank = b;
                      }
                      return c;
                    },
                    "Portable calibration requires valid dual-bank electrical calibration matching current gain"},
        RefusalCase{"OtherElectricalTable",
                    [] { return changedRecord([](PortableLoadingCalibration& r) { r.electricalTableId = 8; }); },
                    "Stored portable calibration does not match the device's current electrical calibration table"},
        RefusalCase{"OtherSensorSerial",
                    [] { return changedRecord([](PortableLoadingCalibration& r) { r.sensorSerial = "20240118"; }); },
                    kIdentityMismatch},
        RefusalCase{"OtherWiring", [] { return changedRecord([](PortableLoadingCalibration& r) { r.wiring = 1; }); },
                    kIdentityMismatch},
        RefusalCase{"NotRatiometric",
                    [] { return changedRecord([](PortableLoadingCalibration& r) { r.ratiometric = false; }); },
                    kIdentityMismatch},
        RefusalCase{"OtherNameplate",
                    [] { return changedRecord([](PortableLoadingCalibration& r) { r.sensor.range = 2000.0; }); },
                    "Stored portable calibration does not match current nameplate unit, sensitivity, or range"}),
    [](const auto& p) { return std::string(p.param.name); });

class UnusableRecordInASession : public ::testing::TestWithParam<UnusableRecordCase> {};

// A record the instrument holds but that cannot be read does not keep the instrument from
// measuring: the session runs without it and says why when it is asked for.
TEST_P(UnusableRecordInASession, TheSessionRunsWithoutItAndSaysWhy) {
  EmulatorConfig config = withRecord(usableRecord());
  GetParam().damage(config);
  // fault is applied through the session's prepare hook.
  SteadySession s(config, GetParam().fault);
  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(s.handle, &info), HALVIK_DAQ_OK);
  // The info reports no stored record, and nameplate scaling is active.
  EXPECT_EQ(info.portable_calibration_stored, 0);
  EXPECT_EQ(info.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  EXPECT_NEAR(s.firstValue(), 400.0, 4.0);

  EXPECT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION),
            HALVIK_DAQ_ERROR_INVALID_STATE);
  // The reason given is the one the driver recorded when it refused the record.
  EXPECT_STREQ(halvik_daq_last_error(), GetParam().reason);
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  ASSERT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_RAW);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableRecordInASession, ::testing::ValuesIn(unusableRecordCases()), unusableRecordCaseName);

TEST(PortableScaling, ARecordWrittenThroughTheDriverIsInForceAfterARefresh) {
  // Firmware 1.0.3, with no record stored at first.
  SteadySession s(firmwareConfig(1, 0, 3));
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  {
    // The record is written directly on the device while holding the session's control mutex.
    std::lock_guard control(s.handle->controlMutex);
    s.handle->device->savePortableCalibration(usableRecord());
  }
  // Setting automatic mode again makes the session reconsider the stored record, and it takes the
  // new one.
  ASSERT_EQ(halvik_daq_set_scaling_mode(s.handle, HALVIK_DAQ_SCALING_AUTO), HALVIK_DAQ_OK);
  EXPECT_EQ(s.activeScaling(), HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION);
  EXPECT_NEAR(s.firstValue(), 800.0, 8.0);
}

}  // namespace
}  // namespace driver_test
