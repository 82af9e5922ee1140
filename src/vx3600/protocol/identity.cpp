/*
 * Decodes the instrument's identity and descriptor reply frames into plain structs. Each decoder
 * first checks the frame's kind byte and exact length through requireShape, then reads fields at
 * the fixed offsets declared in the header. textField cuts text at its first zero byte, so a field
 * filled to its full width keeps all its bytes. Every decoder throws std::invalid_argument on a
 * wrong shape or an out-of-range field rather than returning a partial result.
 * decodeMeasurementTypes also needs the sequence and echo of the request the caller sent.
 */
#include "vx3600/protocol/identity.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "vx3600/protocol/bytes.h"

namespace halvik::vx3600 {
namespace {

void requireShape(std::span<const std::uint8_t> bytes, std::uint8_t kind, std::size_t length) {
  // The size is compared first, so bytes[0] is read only once the span has exactly the expected
  // length.
  if (bytes.size() != length || bytes[0] != kind) throw std::invalid_argument("Unexpected response shape");
}

// A fixed-width text field ends at its first zero byte or at the field's end.
std::string textField(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  // Callers run requireShape first, so the field is cut from a frame of the expected length.
  const auto field = bytes.subspan(offset, width);
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  // For example, field bytes 'A', 'B', 0, 'C' give "AB". A field with no zero byte yields all
  // width bytes.
  return std::string(field.begin(), end);
}

}  // namespace

Version decodeVersion(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  // Only the frame shape is checked. The numeric bytes and the texts are copied without any range
  // check.
  requireShape(bytes, kKindVersion, kVersionLength);
  Version version;
  version.major = bytes[kVersionMajorOffset];
  version.minor = bytes[kVersionMinorOffset];
  version.patch = bytes[kVersionPatchOffset];
  version.spare = bytes[kVersionSpareOffset];
  version.text = textField(bytes, kVersionTextOffset, kVersionTextWidth);
  version.model = textField(bytes, kVersionModelOffset, kVersionModelWidth);
  version.vendor = textField(bytes, kVersionVendorOffset, kVersionVendorWidth);
  version.deviceSerial = textField(bytes, kVersionSerialOffset, kVersionSerialWidth);
  version.measurementProtocol = bytes[kVersionMeasurementProtocolOffset];
  return version;
}

// Accepts the reply only when it answers the caller's own request. The format byte, sequence and
// echo must match, the three reserved bytes must be zero, and the current type must be valid and
// present in the mask.
MeasurementCapabilities decodeMeasurementTypes(const Frame& frame, std::uint16_t expectedSequence,
                                               std::uint32_t expectedEcho) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  requireShape(bytes, kKindMeasurementTypes, kMeasurementTypesLength);
  const auto zeros = bytes.subspan(kMeasurementZeroOffset, kMeasurementZeroWidth);
  const std::uint8_t current = bytes[kMeasurementCurrentOffset];
  // Bit k of the mask set means type k is supported.
  const std::uint16_t mask = readU16(bytes, kMeasurementMaskOffset);
  // Types 6 and 7 carry no meaning and are refused like any other invalid type.
  const bool valid = bytes[kMeasurementFormatOffset] == kMeasurementFormat &&
                     readU16(bytes, kMeasurementSequenceOffset) == expectedSequence &&
                     readU32(bytes, kMeasurementEchoOffset) == expectedEcho &&
                     std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == 0; }) &&
                     current <= kMeasurementTypeMax && current != 6 && current != 7 &&
                     (mask & (1u << current)) != 0;
  // Any failed condition discards the whole reply; the caller gets no partial capabilities.
  if (!valid) throw std::invalid_argument("VX3600 测量类型应答无效");

  MeasurementCapabilities capabilities;
  // The current type is always among supported, because its mask bit was checked above.
  capabilities.current = static_cast<MeasurementType>(current);
  // For example, mask 0x0105 yields supported types 0, 2 and 8. Bits 6 and 7 are skipped even when
  // set, and bits above 8 are never looked at.
  for (unsigned k = 0; k <= kMeasurementTypeMax; ++k) {
    if (k == 6 || k == 7) continue;
    if ((mask & (1u << k)) != 0) capabilities.supported.push_back(static_cast<MeasurementType>(k));
  }
  return capabilities;
}

SensorDescriptor decodeSensor(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  requireShape(bytes, kKindSensor, kSensorLength);
  const std::uint8_t configured = bytes[kSensorConfiguredOffset];
  const std::uint8_t type = bytes[kSensorTypeOffset];
  // The unit byte is read as signed, so 0xFF becomes -1 and falls inside the allowed range.
  const auto unit = static_cast<std::int8_t>(bytes[kSensorUnitOffset]);
  // When configured is 0, the unit byte is not range checked, so any value passes.
  if (configured > 1 || type > 1 || (configured == 1 && (unit < kSensorUnitMin || unit > kSensorUnitMax))) {
    throw std::invalid_argument("Invalid VX3600 sensor descriptor");
  }
  SensorDescriptor sensor;
  sensor.configured = configured == 1;
  // Keeps the raw byte rather than the signed value. Consumers must reinterpret it to get -1.
  sensor.unit = bytes[kSensorUnitOffset];
  sensor.sensorType = type;
  sensor.serialNumber = readU32(bytes, kSensorSerialOffset);
  sensor.sensitivityE6 = readI32(bytes, kSensorSensitivityOffset);
  // The range is a 24-bit value: the low 16 bits sit at offset 12 and bits 16-23 at byte 14. For
  // example, low 0x86A0 with high 0x01 gives 0x186A0 = 100000.
  sensor.rangeE3 = readU16(bytes, kSensorRangeLowOffset) |
                   (static_cast<std::uint32_t>(bytes[kSensorRangeHighOffset]) << 16);
  return sensor;
}

StoredCalibration decodeCalibration(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  // The empty check guards bytes[0]. An empty frame takes the legacy branch, where requireShape
  // throws on size.
  const bool extended = !bytes.empty() && bytes[0] == kKindCalibrationExtended;
  if (extended) {
    requireShape(bytes, kKindCalibrationExtended, kCalibrationExtendedLength);
  } else {
    requireShape(bytes, kKindCalibration, kCalibrationLength);
  }
  // The extended layout allows one more point than the legacy layout.
  const std::size_t maxPoints = extended ? kCalibrationExtendedMaxPoints : kCalibrationMaxPoints;
  const std::size_t count = bytes[kCalibrationCountOffset];
  const std::uint8_t state = bytes[kCalibrationStateOffset];
  // Bounding count by the layout's maximum keeps every point read below inside the frame.
  if (count > maxPoints || state >= kCalibrationStateLimit) throw std::invalid_argument("Invalid calibration header");

  StoredCalibration table;
  table.state = state;
  table.code = bytes[kCalibrationCodeOffset];
  table.gain = readU16(bytes, kCalibrationGainOffset);
  table.option = bytes[kCalibrationOptionOffset] != 0;
  table.rateMillihertz = readU32(bytes, kCalibrationRateOffset);
  table.points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Point i starts at 16 + 8*i. For example, legacy point 9 starts at 88 and its two i32 values
    // end at byte 96.
    const std::size_t at = kCalibrationPointsOffset + kCalibrationPointStride * i;
    // The integers become doubles unscaled: the raw code stays a code, and the load stays in
    // thousandths.
    table.points.push_back(CalibrationPoint{static_cast<double>(readI32(bytes, at)),
                                            static_cast<double>(readI32(bytes, at + 4))});
  }
  return table;
}

}  // namespace halvik::vx3600
