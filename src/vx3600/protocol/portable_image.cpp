/*
 * Converts a portable loading calibration record to and from the fixed 288-byte image the
 * instrument stores. Encoding validates the sensor settings and points through the core model and
 * checks the metadata. It then writes each field at a fixed offset, with doubles split into two
 * 32-bit words, low word first. Decoding checks the schema header, reads every field back, then
 * re-encodes the record and compares the result byte for byte. Only images the encoder itself
 * would produce are accepted, so all validity rules live in the encoder.
 */
#include "vx3600/protocol/portable_image.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/calibration.h"
#include "core/scale_model.h"
#include "vx3600/protocol/bytes.h"

namespace halvik::vx3600 {
namespace {

constexpr std::size_t kSchemaOffset = 0;
constexpr std::size_t kCountOffset = 4;
constexpr std::size_t kDirectionOffset = 5;
constexpr std::size_t kUnitOffset = 6;
constexpr std::size_t kBoundOffset = 7;
constexpr std::size_t kTableIdOffset = 8;
constexpr std::size_t kGainOffset = 12;
// The gain is a u16 at offset 12, so this is its high byte; decoding requires it to be 0.
constexpr std::size_t kGainHighOffset = 13;
constexpr std::size_t kRatiometricOffset = 14;
constexpr std::size_t kWiringOffset = 15;
constexpr std::size_t kSensitivityOffset = 16;
constexpr std::size_t kRangeOffset = 24;
constexpr std::size_t kSerialOffset = 32;
constexpr std::size_t kSerialField = 16;
constexpr std::size_t kScaleIdOffset = 48;
constexpr std::size_t kScaleIdField = 64;
// Points start at 112 and take 16 bytes each, so 11 points end exactly at byte 288.
constexpr std::size_t kPointsOffset = 112;
constexpr std::size_t kPointBytes = 16;
constexpr std::size_t kMinPoints = 2;
constexpr std::size_t kMaxPoints = 11;

void writeF64(std::span<std::uint8_t> image, std::size_t offset, double value) {
  // The low 32 bits of the double go to offset and the high 32 bits to offset + 4. readF64
  // reassembles them in the same order.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  writeU32(image, offset, static_cast<std::uint32_t>(bits));
  writeU32(image, offset + 4, static_cast<std::uint32_t>(bits >> 32));
}

double readF64(std::span<const std::uint8_t> image, std::size_t offset) {
  const std::uint64_t bits =
      readU32(image, offset) | (static_cast<std::uint64_t>(readU32(image, offset + 4)) << 32);
  // bit_cast restores the exact bits that writeF64 stored, so a value round-trips unchanged.
  return std::bit_cast<double>(bits);
}

// A stored text leaves at least one zero byte in its field.
bool fitsTextField(std::string_view text, std::size_t field) {
  // For example, a 15-character serial fits the 16-byte field, but 16 characters do not.
  return !text.empty() && text.size() < field && text.find('\0') == std::string_view::npos;
}

std::string readText(std::span<const std::uint8_t> field) {
  std::string text;
  for (const std::uint8_t c : field) {
    if (c == 0) return text;
    text.push_back(static_cast<char>(c));
  }
  // A field with no zero byte cannot come from the encoder, so it is refused here before
  // re-encoding.
  throw std::invalid_argument("Unterminated portable calibration text");
}

}  // namespace

PortableImage encodePortableCalibration(const PortableLoadingCalibration& record) {
  validateSensorSettings(record.sensor);
  // The points written below come from this scale's result, not from record.points.
  const ScaleModel scale = loadingScale(record.points, record.scaleId);
  const bool metadataValid = record.gain == kPortableGain && record.electricalTableId != 0 &&
                             record.direction >= 1 && record.direction <= 3 && record.wiring < 2 &&
                             fitsTextField(record.sensorSerial, kSerialField) &&
                             fitsTextField(record.scaleId, kScaleIdField);
  if (!metadataValid) throw std::invalid_argument("Invalid portable calibration metadata");
  // loadingScale keeps the count in range; checked again because it sizes the writes below.
  if (scale.points.size() < kMinPoints || scale.points.size() > kMaxPoints) {
    throw std::invalid_argument("Invalid portable calibration metadata");
  }

  // Value-initialised to zeros, so text tails and unused point slots are zero. Decoding relies on
  // this when it compares images.
  PortableImage image{};
  const std::span<std::uint8_t> out = image;
  writeU32(out, kSchemaOffset, kPortableSchema);
  image[kCountOffset] = static_cast<std::uint8_t>(scale.points.size());
  image[kDirectionOffset] = record.direction;
  image[kUnitOffset] = record.sensor.unit;
  image[kBoundOffset] = record.boundToInstrument ? 1 : 0;
  writeU32(out, kTableIdOffset, record.electricalTableId);
  writeU16(out, kGainOffset, record.gain);
  image[kRatiometricOffset] = record.ratiometric ? 1 : 0;
  image[kWiringOffset] = record.wiring;
  writeF64(out, kSensitivityOffset, record.sensor.sensitivity);
  writeF64(out, kRangeOffset, record.sensor.range);
  // Only the text's own bytes are copied. The zero after them comes from the initialised image.
  std::memcpy(image.data() + kSerialOffset, record.sensorSerial.data(), record.sensorSerial.size());
  std::memcpy(image.data() + kScaleIdOffset, record.scaleId.data(), record.scaleId.size());

  std::size_t offset = kPointsOffset;
  for (const CalibrationPoint& point : scale.points) {
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(std::fabs(point.input) <= kPortableMaxInputMicrovolts)) {
      throw std::invalid_argument("Portable voltage out of range");
    }
    writeF64(out, offset, point.input);
    writeF64(out, offset + 8, point.value);
    offset += kPointBytes;
  }
  return image;
}

PortableLoadingCalibration decodePortableCalibration(const PortableImage& image) {
  const std::span<const std::uint8_t> in = image;
  const std::size_t count = image[kCountOffset];
  // The count bound limits the point loop below, so the last point read ends within the 288 bytes.
  const bool schemaValid = readU32(in, kSchemaOffset) == kPortableSchema && count >= kMinPoints &&
                           count <= kMaxPoints && image[kBoundOffset] <= 1 && image[kGainHighOffset] == 0 &&
                           image[kRatiometricOffset] <= 1;
  if (!schemaValid) throw std::invalid_argument("Invalid portable calibration schema");

  PortableLoadingCalibration record;
  record.sensor.unit = image[kUnitOffset];
  record.sensor.sensitivity = readF64(in, kSensitivityOffset);
  record.sensor.range = readF64(in, kRangeOffset);
  // The image has no byte for this flag, so a decoded record is always marked configured.
  record.sensor.configured = true;
  record.electricalTableId = readU32(in, kTableIdOffset);
  record.gain = readU16(in, kGainOffset);
  record.direction = image[kDirectionOffset];
  record.wiring = image[kWiringOffset];
  record.ratiometric = image[kRatiometricOffset] != 0;
  record.boundToInstrument = image[kBoundOffset] != 0;
  record.sensorSerial = readText(in.subspan(kSerialOffset, kSerialField));
  record.scaleId = readText(in.subspan(kScaleIdOffset, kScaleIdField));

  record.points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = kPointsOffset + i * kPointBytes;
    record.points.push_back({readF64(in, offset), readF64(in, offset + 8)});
  }

  // Re-encoding applies every encoder check to the decoded record. It also catches bytes the
  // decoder ignores, such as nonzero bytes after a text terminator or in unused point slots, and
  // points the scale model would change.
  if (encodePortableCalibration(record) != image) {
    throw std::invalid_argument("Noncanonical portable calibration payload");
  }
  return record;
}

}  // namespace halvik::vx3600
