/*
 * Builds a paged TEDS image for a bridge sensor from a write sheet. It validates the identity
 * fields, converts the range to its stored unit, and packs a basic TEDS block and a template 33
 * bit stream with the teds_bits writers at the teds_layout offsets. The template stream is filled
 * in its own buffer and then spread across 32-byte pages, each with one checksum byte, so the
 * checksums are computed only after every data byte is placed. Extended force units are stored as
 * newtons, and their tag is kept in the text extension so the original unit can be recovered.
 */
#include "vx3600/protocol/teds_encode.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "core/units.h"
#include "vx3600/protocol/teds.h"
#include "vx3600/protocol/teds_bits.h"

namespace halvik::vx3600 {
namespace {

namespace layout = teds_layout;
using teds_bits::writeBits;
using teds_bits::writeFloat;

// Basic TEDS, bit offsets within the first 8 bytes.
constexpr std::size_t kManufacturerBit = 0;
// Together the five basic fields fill exactly 64 bits: 14 + 15 + 5 + 6 + 24.
constexpr unsigned kManufacturerWidth = 14;
constexpr std::size_t kModelBit = 14;
constexpr unsigned kModelWidth = 15;
constexpr std::size_t kVersionLetterBit = 29;
constexpr unsigned kVersionLetterWidth = 5;
constexpr std::size_t kVersionNumberBit = 34;
constexpr unsigned kVersionNumberWidth = 6;
constexpr std::size_t kSerialBit = 40;
constexpr unsigned kSerialWidth = 24;

// These bounds match the field widths: the model uses 15 bits (max 32767), the version 6 bits (63)
// and the serial 24 bits (16777215); unit code 50 is the highest extended force unit.
constexpr std::uint16_t kMinManufacturerId = 17;
constexpr std::uint16_t kMaxManufacturerId = 16381;
constexpr std::uint16_t kMaxModelNumber = 32767;
constexpr std::uint8_t kMaxVersionNumber = 63;
constexpr std::uint32_t kMaxSerialNumber = 16777215;
constexpr std::uint8_t kMaxUnitCode = 50;

// The text extension starts right after the 54-bit calibration block: 199 + 54 = 253, with its
// 2-bit selector first and 7-bit characters from bit 255.
constexpr std::size_t kTextBit = layout::kCalibrationBlockBit + layout::kCalibrationBlockBits;
// This is the start bit of the last allowed character. The assert makes sure that character still
// ends inside the template stream buffer.
constexpr std::size_t kLastTextCharBit = kTextBit + 2 + (kTedsMaxTextChars - 1) * layout::kTextCharBits;
static_assert(kLastTextCharBit + layout::kTextCharBits <= kTedsTemplateStreamBytes * 8);

// Code of an offset-and-step field; 0 when the value lies at or below the offset.
std::uint64_t boundedCode(double ratio, std::uint64_t maxCode) {
  // Non-finite, zero and negative ratios give code 0, and codes are capped at maxCode instead of
  // wrapping into the field.
  if (!std::isfinite(ratio) || !(ratio > 0.0)) return 0;
  const double rounded = std::round(ratio);  // halves away from zero
  if (rounded >= static_cast<double>(maxCode)) return maxCode;
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t scaledCode(double value, unsigned width) {
  // The code is (value - 0.1) / 0.1 rounded. For example, 350 ohm impedance gives 3499 (read back
  // as 3499 * 0.1 + 0.1 = 350), and 10 V excitation gives 99. In the 9-bit excitation fields,
  // anything above 51.2 V saturates at 511.
  return boundedCode((value - layout::kCodeOffset) / layout::kCodeStep, (std::uint64_t{1} << width) - 1);
}

std::uint64_t responseTimeCode(double seconds) {
  // Times below 1 microsecond are clamped so that the log stays non-negative. For example, 1 ms
  // gives ln(1000) / 0.2624 ≈ 26.3, which rounds to code 26 (about 0.92 ms). The code is capped at
  // 63.
  const double clamped = std::max(seconds, layout::kResponseTimeBase);
  return boundedCode(std::log(clamped / layout::kResponseTimeBase) / layout::kLnResponseTimeGrowth,
                     (std::uint64_t{1} << layout::kResponseTimeWidth) - 1);
}

std::uint64_t initialCode(char c) {
  // Letters are case-insensitive, with A = 1 through Z = 26. Any other character, including the
  // padding '\0', encodes as 0.
  if (c >= 'a' && c <= 'z') return static_cast<std::uint64_t>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint64_t>(c - 'A' + 1);
  return 0;
}

// Printable ASCII without the pair separators, trimmed of spaces.
std::string cleanTextValue(std::string_view value) {
  std::string cleaned;
  for (const char c : value) {
    const auto code = static_cast<unsigned char>(c);
    // Dropping ';' and '=' keeps a value from breaking the KEY=value;KEY=value framing. Every kept
    // byte is at most 126, so it fits a 7-bit character.
    if (code >= 32 && code <= 126 && c != ';' && c != '=') cleaned.push_back(c);
  }
  const std::size_t first = cleaned.find_first_not_of(' ');
  // A value that is empty or all spaces becomes empty, and addPair then leaves its key out.
  if (first == std::string::npos) return {};
  const std::size_t last = cleaned.find_last_not_of(' ');
  return cleaned.substr(first, last - first + 1);
}

std::string extensionText(const TedsBridgeWriteSpec& sheet, const std::optional<ExtendedForceUnit>& extended) {
  std::string text;
  const auto addPair = [&text](std::string_view key, std::string_view rawValue) {
    const std::string value = cleanTextValue(rawValue);
    if (value.empty()) return;
    // The separator is only written between pairs. For example, the text could be
    // "MFR=Acme;UNIT=kN" when only the manufacturer text and an extended unit are given.
    if (!text.empty()) text.push_back(';');
    text.append(key);
    text.push_back('=');
    text.append(value);
  };
  addPair("MFR", sheet.manufacturerText);
  addPair("MODEL", sheet.modelText);
  addPair("TYPE", sheet.typeText);
  // A UNIT pair appears only for units 46 to 50. That tag is the only record of the unit the user
  // chose, because the template itself then says newtons.
  if (extended) addPair("UNIT", extended->tag);
  return text;
}

void validateIdentity(const TedsBridgeWriteSpec& sheet) {
  if (sheet.manufacturerId < kMinManufacturerId || sheet.manufacturerId > kMaxManufacturerId) {
    throw std::invalid_argument("TEDS 厂商 ID 须在 17 至 16381 之间");
  }
  if (sheet.modelNumber > kMaxModelNumber) throw std::invalid_argument("TEDS 型号数字码须在 0 至 32767 之间");
  const char letter = sheet.versionLetter;
  // Lowercase letters are rejected here, even though the later encoding would also accept only A
  // to Z.
  if (!(letter == '\0' || letter == ' ' || (letter >= 'A' && letter <= 'Z'))) {
    throw std::invalid_argument("TEDS 版本字母须为空或 A–Z");
  }
  if (sheet.versionNumber > kMaxVersionNumber) throw std::invalid_argument("TEDS 版本号须在 0 至 63 之间");
  if (sheet.serialNumber > kMaxSerialNumber) throw std::invalid_argument("TEDS 序列号须在 0 至 16777215 之间");
  // The code must be 50 or below and also have an entry from sensorUnit.
  if (sheet.unit > kMaxUnitCode || sensorUnit(sheet.unit) == nullptr) {
    throw std::invalid_argument(
        "TEDS 物理单位码无效（须为 IEEE 1451.4 0..45 或设备扩展力单位 46..50）");
  }
}

}  // namespace

TedsImage encodeTedsBridgeImage(const TedsBridgeWriteSpec& sheet) {
  validateIdentity(sheet);

  const auto extended = findExtendedForceUnitByCode(sheet.unit);
  const double perUnit = extended ? extended->newtonsPerUnit : 1.0;
  // For an extended unit, the limits are multiplied into newtons and unit code 4 is stored. For
  // example, 0 to 5 kN is stored as 0 to 5000 N.
  const std::uint8_t storedUnit = extended ? kNewtonUnitCode : sheet.unit;
  const double storedMin = sheet.minPhysical * perUnit;
  const double storedMax = sheet.maxPhysical * perUnit;
  const auto minPhysical = static_cast<float>(storedMin);
  const auto maxPhysical = static_cast<float>(storedMax);
  // The limits must stay finite and ordered in single precision, or the image would not read back.
  if (!std::isfinite(sheet.minPhysical) || !std::isfinite(sheet.maxPhysical) || !(sheet.minPhysical < sheet.maxPhysical) ||
      !std::isfinite(minPhysical) || !std::isfinite(maxPhysical) || !(minPhysical < maxPhysical)) {
    throw std::invalid_argument("TEDS 量程上限必须大于下限");
  }

  // The ordering check above guarantees at least one limit is nonzero, so bound is positive and
  // the divisions below are defined.
  const double bound = std::max(std::fabs(storedMin), std::fabs(storedMax));
  const double ratedVoltsPerVolt = sheet.sensitivity / 1000.0;
  // The electrical limits are proportional to the physical ones, and the limit with the larger
  // magnitude receives the full rated output. For example, -1000 to 500 N at 2 mV/V gives -0.002
  // and 0.001 V/V.
  const auto minElectrical = static_cast<float>(ratedVoltsPerVolt * (storedMin / bound));
  const auto maxElectrical = static_cast<float>(ratedVoltsPerVolt * (storedMax / bound));
  // The rated output read back from the stored values must also lie in range.
  const double storedSensitivity = tedsRatedSensitivity(minPhysical, maxPhysical, minElectrical * 1000.0,
                                                        maxElectrical * 1000.0);
  // Both the requested sensitivity and the one recomputed from the rounded floats must pass, so
  // float rounding cannot push the stored value out of range.
  if (!tedsSensitivityAcceptable(sheet.sensitivity) || !tedsSensitivityAcceptable(storedSensitivity)) {
    throw std::invalid_argument("TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间");
  }
  if (sheet.bridgeType > 2) throw std::invalid_argument("TEDS 桥型无效");

  // Zero initialization matters because the checksum bytes and any unwritten bits must start at 0
  // for the page sums to come out right.
  TedsImage image{};
  const std::span<std::uint8_t> basic = std::span<std::uint8_t>(image).first(layout::kBasicTedsBytes);
  writeBits(basic, kManufacturerBit, kManufacturerWidth, sheet.manufacturerId);
  writeBits(basic, kModelBit, kModelWidth, sheet.modelNumber);
  const char letter = sheet.versionLetter;
  writeBits(basic, kVersionLetterBit, kVersionLetterWidth,
            (letter >= 'A' && letter <= 'Z') ? static_cast<std::uint64_t>(letter - 'A' + 1) : 0);
  writeBits(basic, kVersionNumberBit, kVersionNumberWidth, sheet.versionNumber);
  writeBits(basic, kSerialBit, kSerialWidth, sheet.serialNumber);

  std::array<std::uint8_t, kTedsTemplateStreamBytes> streamBytes{};
  const std::span<std::uint8_t> stream = streamBytes;
  writeBits(stream, layout::kSelectorBit, 2, 0);
  writeBits(stream, layout::kTemplateIdBit, 8, layout::kBridgeTemplateId);
  writeBits(stream, layout::kUnitBit, 6, storedUnit);
  writeFloat(stream, layout::kMinPhysicalBit, minPhysical);
  writeFloat(stream, layout::kMaxPhysicalBit, maxPhysical);
  writeBits(stream, layout::kElectricalSelectorBit, 2, layout::kElectricalSelector);
  writeFloat(stream, layout::kMinElectricalBit, minElectrical);
  writeFloat(stream, layout::kMaxElectricalBit, maxElectrical);
  writeBits(stream, layout::kBridgeTypeBit, 2, sheet.bridgeType);
  writeBits(stream, layout::kImpedanceBit, layout::kImpedanceWidth,
            scaledCode(sheet.impedance, layout::kImpedanceWidth));
  writeBits(stream, layout::kResponseTimeBit, layout::kResponseTimeWidth, responseTimeCode(sheet.responseTime));
  writeBits(stream, layout::kExcitationNominalBit, layout::kExcitationWidth,
            scaledCode(sheet.excitationNominal, layout::kExcitationWidth));
  writeBits(stream, layout::kExcitationMinBit, layout::kExcitationWidth,
            scaledCode(sheet.excitationMin, layout::kExcitationWidth));
  writeBits(stream, layout::kExcitationMaxBit, layout::kExcitationWidth,
            scaledCode(sheet.excitationMax, layout::kExcitationWidth));

  constexpr std::size_t calibration = layout::kCalibrationBlockBit;
  // The calibration block holds, in order, 16-bit days, three 5-bit initials, a 12-bit period and
  // an 11-bit measurement ID, which adds up to the 54 bits.
  writeBits(stream, calibration, 16, sheet.calibrationDays);
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = i < sheet.calibrationInitials.size() ? sheet.calibrationInitials[i] : '\0';
    writeBits(stream, calibration + layout::kInitialsOffset + i * layout::kInitialWidth, layout::kInitialWidth,
              initialCode(c));
  }
  writeBits(stream, calibration + layout::kPeriodOffset, layout::kPeriodWidth,
            std::min<std::uint64_t>(sheet.calibrationPeriod, (1U << layout::kPeriodWidth) - 1));
  writeBits(stream, calibration + layout::kMeasurementIdOffset, layout::kMeasurementIdWidth,
            std::min<std::uint64_t>(sheet.measurementId, (1U << layout::kMeasurementIdWidth) - 1));

  writeBits(stream, kTextBit, 2, layout::kTextSelector);
  const std::string text = extensionText(sheet, extended);
  std::size_t bit = kTextBit + 2;
  // Text beyond the last character slot is silently truncated, and the rest of the stream stays
  // zero.
  for (std::size_t i = 0; i < text.size() && bit <= kLastTextCharBit; ++i, bit += layout::kTextCharBits) {
    writeBits(stream, bit, layout::kTextCharBits, static_cast<unsigned char>(text[i]));
  }

  // Page 0 carries 23 stream bytes after the basic TEDS and its checksum; the others 31 each.
  constexpr std::size_t kPage = layout::kPageBytes;
  // Page 0 holds the 8 basic bytes, its checksum at byte 8, and then 23 stream bytes. Each later
  // page p has its checksum at byte p * 32 and stream bytes from offset 23 + (p - 1) * 31.
  constexpr std::size_t kFirstChunk = kPage - layout::kPage0TemplateStart;
  std::copy_n(streamBytes.begin(), kFirstChunk, image.begin() + layout::kPage0TemplateStart);
  for (std::size_t page = 1; page < kTedsImageBytes / kPage; ++page) {
    const std::size_t from = kFirstChunk + (page - 1) * (kPage - 1);
    std::copy_n(streamBytes.begin() + static_cast<std::ptrdiff_t>(from), kPage - 1,
                image.begin() + static_cast<std::ptrdiff_t>(page * kPage + 1));
  }
  for (std::size_t page = 0; page < kTedsImageBytes / kPage; ++page) {
    const std::size_t checksumAt = page == 0 ? layout::kBasicTedsBytes : page * kPage;
    unsigned sum = 0;
    // The checksum byte is still 0 when it is summed, because no copy writes to it.
    for (std::size_t i = page * kPage; i < (page + 1) * kPage; ++i) sum += image[i];
    // The checksum makes the 32 page bytes sum to 0 modulo 256. For example, a sum of 0x1234 gives
    // 0x100 - 0x34 = 0xCC, and a low byte of 0 gives 0.
    image[checksumAt] = static_cast<std::uint8_t>((256U - (sum & 0xFFU)) & 0xFFU);
  }
  return image;
}

}  // namespace halvik::vx3600
