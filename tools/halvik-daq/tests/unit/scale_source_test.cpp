// Where the scale in force comes from, as info, sensor, teds and the metadata tell it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "instrument.h"

namespace cli {
namespace {

TEST(ScaleSource, FollowsTheScalingTheNameplateAndTheSimulator) {
  const struct {
    unsigned activeScaling;
    bool simulated;
    bool nameplateSet;
    bool tedsApplied;
    ScaleSource expected;
    const char* account;
  } cases[] = {
      // The simulator reports nameplate scaling with no nameplate set: its own built-in scale.
      {HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE, true, false, false, ScaleSource::SimulatorScale,
       "nameplate (the simulator's built-in scale, values in N)"},
      {HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE, true, true, false, ScaleSource::SensorNameplate,
       "nameplate (the sensor nameplate, values in N)"},
      {HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE, false, true, false, ScaleSource::SensorNameplate,
       "nameplate (the sensor nameplate, values in N)"},
      {HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE, false, true, true, ScaleSource::TedsNameplate,
       "nameplate (the sensor's TEDS nameplate, values in N)"},
      // A nameplate that is set but not in force is not the scale's source.
      {HALVIK_DAQ_ACTIVE_SCALING_RAW, false, true, true, ScaleSource::ConverterCodes,
       "raw (converter codes, values in N)"},
      {HALVIK_DAQ_ACTIVE_SCALING_RAW, true, false, false, ScaleSource::ConverterCodes,
       "raw (converter codes, values in N)"},
      {HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION, false, true, false, ScaleSource::PortableCalibration,
       "portable calibration (the instrument's portable calibration, values in N)"},
      // Nameplate scaling without a nameplate on an instrument is not something to explain away.
      {HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE, false, false, false, ScaleSource::Unknown,
       "nameplate (unknown, values in N)"},
      {0, false, false, false, ScaleSource::Unknown, "unknown (unknown, values in N)"},
  };
  for (const auto& c : cases) {
    HalvikDaqDeviceInfo info{};
    info.active_scaling = static_cast<std::uint8_t>(c.activeScaling);
    info.simulated = c.simulated ? 1 : 0;
    std::strcpy(info.unit, "N");
    HalvikDaqSensorConfig sensor{};
    sensor.configured = c.nameplateSet ? 1 : 0;
    EXPECT_EQ(scaleSource(info, sensor, c.tedsApplied), c.expected) << c.account;
    EXPECT_EQ(scalingAccount(info, sensor, c.tedsApplied), c.account);
  }
}

}  // namespace
}  // namespace cli
