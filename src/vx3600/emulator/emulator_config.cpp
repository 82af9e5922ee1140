// The default instrument: its sensor's TEDS memory.
#include "vx3600/emulator/emulator.h"

namespace halvik::vx3600::emu {

// The sheet matches the default sensor: 1000 capacity, 2 mV/V, unit 4 as in the stored nameplate,
// and a nominal 5 V excitation as in the converter model.
TedsBridgeWriteSpec EmulatorConfig::defaultTedsSpec() {
  TedsBridgeWriteSpec sheet;
  sheet.manufacturerId = 13721;  // HALVIK
  sheet.modelNumber = 1000;
  sheet.versionLetter = 'A';
  sheet.versionNumber = 2;
  sheet.serialNumber = 2401170;
  sheet.manufacturerText = "HALVIK";
  sheet.modelText = "HLC-1000N";
  sheet.typeText = "S-beam";
  sheet.unit = 4;  // N
  sheet.minPhysical = 0.0;
  sheet.maxPhysical = 1000.0;
  sheet.sensitivity = 2.0;
  sheet.bridgeType = 2;  // full bridge
  sheet.impedance = 350.0;
  sheet.responseTime = 0.0001;
  sheet.excitationNominal = 5.0;
  sheet.excitationMin = 1.0;
  sheet.excitationMax = 10.0;
  sheet.calibrationDays = 9500;
  sheet.calibrationInitials = "HVK";
  sheet.calibrationPeriod = 365;
  sheet.measurementId = 1;
  return sheet;
}

// Encodes the sheet as a TEDS image and copies its bytes. The constructor and attachTeds refuse
// memory larger than kTedsMaxImageBytes.
std::vector<std::uint8_t> EmulatorConfig::defaultTedsMemory() {
  const TedsImage image = encodeTedsBridgeImage(defaultTedsSpec());
  return {image.begin(), image.end()};
}

}  // namespace halvik::vx3600::emu
