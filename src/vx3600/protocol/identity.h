// Identity and descriptor replies: version, measurement types, sensor
// nameplate and the stored calibration table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "vx3600/protocol/frame.h"

namespace halvik::vx3600 {

// Version and identity reply (kind 0x86, 96 bytes).
inline constexpr std::size_t kVersionMajorOffset = 1;
inline constexpr std::size_t kVersionMinorOffset = 2;
inline constexpr std::size_t kVersionPatchOffset = 3;
inline constexpr std::size_t kVersionTextOffset = 4;
inline constexpr std::size_t kVersionTextWidth = 32;
inline constexpr std::size_t kVersionSpareOffset = 36;
inline constexpr std::size_t kVersionMeasurementProtocolOffset = 37;
inline constexpr std::size_t kVersionModelOffset = 40;
inline constexpr std::size_t kVersionModelWidth = 16;
inline constexpr std::size_t kVersionVendorOffset = 56;
inline constexpr std::size_t kVersionVendorWidth = 16;
inline constexpr std::size_t kVersionSerialOffset = 72;
inline constexpr std::size_t kVersionSerialWidth = 24;

struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  std::uint8_t spare = 0;
  std::string text;
  std::string model;
  std::string vendor;
  std::string deviceSerial;
  std::uint8_t measurementProtocol = 0;
};

// Firmware versions compare as major * 65536 + minor * 256 + patch.
constexpr std::uint32_t firmwareNumber(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  return (static_cast<std::uint32_t>(major) << 16) | (static_cast<std::uint32_t>(minor) << 8) | patch;
}
constexpr std::uint32_t firmwareNumber(const Version& version) {
  return firmwareNumber(version.major, version.minor, version.patch);
}

Version decodeVersion(const Frame& frame);

// Measurement types reply (kind 0x90, 16 bytes).
inline constexpr std::size_t kMeasurementFormatOffset = 1;
inline constexpr std::uint8_t kMeasurementFormat = 1;
inline constexpr std::size_t kMeasurementSequenceOffset = 2;
inline constexpr std::size_t kMeasurementEchoOffset = 4;
inline constexpr std::size_t kMeasurementCurrentOffset = 8;
inline constexpr std::size_t kMeasurementZeroOffset = 9;  // 3 bytes that must be 0
inline constexpr std::size_t kMeasurementZeroWidth = 3;
inline constexpr std::size_t kMeasurementMaskOffset = 12;
inline constexpr std::uint8_t kMeasurementTypeMax = 8;

// Checks the sequence and parameter echo the caller expects (the driver passes
// the sequence of its 0x35 request and 0).
MeasurementCapabilities decodeMeasurementTypes(const Frame& frame, std::uint16_t expectedSequence,
                                               std::uint32_t expectedEcho);

// Sensor descriptor (kind 0x89, 16 bytes).
inline constexpr std::size_t kSensorConfiguredOffset = 1;
inline constexpr std::size_t kSensorUnitOffset = 2;
inline constexpr std::size_t kSensorTypeOffset = 3;
inline constexpr std::size_t kSensorSerialOffset = 4;
inline constexpr std::size_t kSensorSensitivityOffset = 8;
inline constexpr std::size_t kSensorRangeLowOffset = 12;   // u16
inline constexpr std::size_t kSensorRangeHighOffset = 14;  // bits 16-23
inline constexpr std::int8_t kSensorUnitMin = -1;
inline constexpr std::int8_t kSensorUnitMax = 50;
inline constexpr std::uint32_t kSensorRangeMax = 0xFFFFFF;

struct SensorDescriptor {
  bool configured = false;
  std::uint8_t unit = 0;  // the byte as sent; 0xFF is unit -1
  std::uint8_t sensorType = 0;
  std::uint32_t serialNumber = 0;
  std::int32_t sensitivityE6 = 0;
  std::uint32_t rangeE3 = 0;
};

SensorDescriptor decodeSensor(const Frame& frame);

// Stored calibration table (kind 0x87, 96 bytes, up to 10 points; kind 0x8B,
// 104 bytes, up to 11 points).
inline constexpr std::size_t kCalibrationStateOffset = 1;
inline constexpr std::size_t kCalibrationCodeOffset = 2;
inline constexpr std::size_t kCalibrationCountOffset = 3;
inline constexpr std::size_t kCalibrationGainOffset = 4;
inline constexpr std::size_t kCalibrationOptionOffset = 6;
inline constexpr std::size_t kCalibrationRateOffset = 8;
inline constexpr std::size_t kCalibrationPointsOffset = 16;
inline constexpr std::size_t kCalibrationPointStride = 8;  // i32 raw code, i32 load x1000
inline constexpr std::size_t kCalibrationMaxPoints = 10;
inline constexpr std::size_t kCalibrationExtendedMaxPoints = 11;
inline constexpr std::uint8_t kCalibrationStateLimit = 3;  // states 0 to 2

struct StoredCalibration {
  std::uint8_t state = 0;
  std::uint8_t code = 0;
  std::uint16_t gain = 0;
  bool option = false;
  std::uint32_t rateMillihertz = 0;
  std::vector<CalibrationPoint> points;  // input: raw code, value: load in thousandths
};

StoredCalibration decodeCalibration(const Frame& frame);

}  // namespace halvik::vx3600
