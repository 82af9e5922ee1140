// Builds the 128-byte TEDS image (basic TEDS and template 33) burnt into a bridge sensor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace halvik {

// A bridge sensor's data sheet as written to its TEDS memory.
struct TedsBridgeWriteSpec {
  std::uint16_t manufacturerId = 0;
  std::uint16_t modelNumber = 0;
  char versionLetter = 0;  // A to Z, or 0 or a space for none
  std::uint8_t versionNumber = 0;
  std::uint32_t serialNumber = 0;
  std::string manufacturerText;
  std::string modelText;
  std::string typeText;
  std::uint8_t unit = 0;  // 0 to 50; 46 to 50 are stored as newtons with a UNIT tag
  double minPhysical = 0.0;
  double maxPhysical = 0.0;
  double sensitivity = 0.0;  // mV/V at full scale
  std::uint8_t bridgeType = 0;
  double impedance = 0.0;          // ohm
  double responseTime = 0.0;       // s
  double excitationNominal = 0.0;  // V
  double excitationMin = 0.0;      // V
  double excitationMax = 0.0;      // V
  std::uint16_t calibrationDays = 0;  // since 1998-01-01
  std::string calibrationInitials;
  std::uint16_t calibrationPeriod = 0;  // days
  std::uint16_t measurementId = 0;
};

}  // namespace halvik

namespace halvik::vx3600 {

using halvik::TedsBridgeWriteSpec;

inline constexpr std::size_t kTedsImageBytes = 128;
inline constexpr std::size_t kTedsTemplateStreamBytes = 116;
// Characters of the text extension that fit behind the calibration block.
inline constexpr std::size_t kTedsMaxTextChars = 95;

using TedsImage = std::array<std::uint8_t, kTedsImageBytes>;

// Four 32-byte pages, each adding up to 0 modulo 256. Throws std::invalid_argument
// with the text of the first failed check and has no other effect.
TedsImage encodeTedsBridgeImage(const TedsBridgeWriteSpec& sheet);

}  // namespace halvik::vx3600
