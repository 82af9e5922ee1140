// Decoded TEDS records (IEEE 1451.4 basic TEDS and the template 33 bridge data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvik {

// Every field defaults to zero or empty, with bridgeType at 255, so a default-built instance reads
// as undecoded through decoded being false.
struct TedsBridgeTemplate {
  std::uint8_t unit = 0;
  double minPhysical = 0.0;
  double maxPhysical = 0.0;
  double minElectrical = 0.0;  // mV/V
  double maxElectrical = 0.0;  // mV/V
  double fullScale = 0.0;
  double sensitivity = 0.0;    // mV/V at full scale
  std::uint8_t bridgeType = 255;  // 255 when the physical block is absent
  double impedance = 0.0;
  double responseTime = 0.0;
  double excitationNominal = 0.0;
  double excitationMin = 0.0;
  double excitationMax = 0.0;
  std::uint16_t calibrationDays = 0;
  std::string calibrationDate;
  std::string calibrationInitials;
  std::uint16_t calibrationPeriod = 0;
  std::uint16_t measurementId = 0;
  std::string userText;
  std::string manufacturerText;
  std::string modelText;
  std::string typeText;
  bool decoded = false;
};

// Basic TEDS identity fields (manufacturer, model, version letter and number, serial number) sit
// beside the template id and name, the ROM id and the memory image; responded defaults to false
// and bridge to empty.
struct TedsReadout {
  bool responded = false;
  std::uint8_t status = 0;
  std::uint8_t memoryFamily = 0;
  std::uint8_t templateId = 0;
  std::uint16_t manufacturerId = 0;
  std::uint16_t modelNumber = 0;
  char versionLetter = 0;
  std::uint8_t versionNumber = 0;
  bool auxFlag = false;
  std::uint32_t serialNumber = 0;
  std::string templateName;
  std::uint64_t romId = 0;
  // Raw bytes, kept beside the fields decoded from them.
  std::vector<std::uint8_t> image;
  std::optional<TedsBridgeTemplate> bridge;
};

}  // namespace halvik
