/*
 * Decodes TEDS replies from the instrument: the readout reply with its header fields and raw
 * image, single TEDS pages, and the bridge template inside an image. decodeTeds parses the frame
 * and recovers a template ID from the image when the header reports 0. It then runs
 * decodeTedsBridgeTemplate when the ID is the bridge template. That decoder joins the image into
 * one bit stream with templateStream and reads fields at teds_layout bit positions through the
 * teds_bits helpers. It returns nullopt for any mandatory field it cannot accept, and treats the
 * later optional blocks as present only when enough bits remain. The lookup functions map codes to
 * display names and extended force units.
 */
#include "vx3600/protocol/teds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/units.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/teds_bits.h"

namespace halvik::vx3600 {
namespace {

namespace layout = teds_layout;
using teds_bits::holds;
using teds_bits::readBits;
using teds_bits::readFloat;

// TEDS readout reply (kind 0x84).
constexpr std::size_t kReadoutMinLength = 4;
constexpr std::size_t kReadoutStatusOffset = 1;
constexpr std::size_t kReadoutFamilyOffset = 2;
constexpr std::size_t kReadoutTemplateOffset = 3;
constexpr std::size_t kReadoutManufacturerOffset = 4;
constexpr std::size_t kReadoutModelOffset = 6;
constexpr std::size_t kReadoutVersionLetterOffset = 8;
constexpr std::size_t kReadoutVersionNumberOffset = 9;
constexpr std::size_t kReadoutAuxFlagOffset = 10;
// The serial is 24 bits: the low 16 bits sit at offset 11 and bits 16-23 at byte 13.
constexpr std::size_t kReadoutSerialOffset = 11;
constexpr std::size_t kReadoutSerialHighOffset = 13;
constexpr std::size_t kReadoutNameOffset = 14;
constexpr std::size_t kReadoutNameBytes = 20;
constexpr std::size_t kReadoutRomOffset = 34;

// TEDS page reply (kind 0x91).
constexpr std::size_t kPageSequenceOffset = 2;
constexpr std::size_t kPageIndexOffset = 4;
constexpr std::size_t kPageSizeOffset = 5;
constexpr std::size_t kPageTotalOffset = 6;
constexpr std::size_t kPageReservedOffset = 8;
constexpr std::size_t kPageDataOffset = 12;
// decodeTedsPage accepts only page indexes below this count, that is pages 0 and 1.
constexpr std::uint8_t kPageCount = 2;

// IDs 25 to 43 are 19 templates, matching the 19 names in tedsTemplateName, which are indexed by
// id - 25.
constexpr std::uint8_t kFirstKnownTemplate = 25;
constexpr std::uint8_t kLastKnownTemplate = 43;
constexpr std::size_t kMinTemplateImage = 26;
constexpr std::uint8_t kBridgeTemplate = layout::kBridgeTemplateId;

bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

void trimTrailingSpaces(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

// Template ID of a selector-0 header starting at byte `at`; 0 when the selector is not 0.
std::uint8_t templateIdAt(std::span<const std::uint8_t> image, std::size_t at) {
  // The selector is the low 2 bits of the first byte, and the ID is the next 8 bits, spanning two
  // bytes. For example, bytes 0x90, 0x00 give selector 0 and ID 36.
  if ((image[at] & 0x03U) != 0) return 0;
  // Reads image[at + 1]. The cast keeps only the low 8 bits of the shifted second byte.
  return static_cast<std::uint8_t>((image[at] >> 2) | (image[at + 1] << 6));
}

bool isKnownTemplate(std::uint8_t id) { return id >= kFirstKnownTemplate && id <= kLastKnownTemplate; }

unsigned byteSum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  // A sum of 0 modulo 256 is taken to mean the block carries a valid checksum byte.
  return sum & 0xFFU;
}

// The template data as one bit stream: checksum bytes of the paged form removed.
std::optional<std::vector<std::uint8_t>> templateStream(std::span<const std::uint8_t> image) {
  constexpr std::size_t kPage = layout::kPageBytes;
  // The image counts as paged only when its first page sums to zero and holds a bridge template
  // header at the page-0 template start.
  if (image.size() >= kPage && byteSum(image.first(kPage)) == 0 &&
      templateIdAt(image, layout::kPage0TemplateStart) == kBridgeTemplate) {
    std::vector<std::uint8_t> stream(image.begin() + layout::kPage0TemplateStart, image.begin() + kPage);
    // A full later page that sums to zero loses its first byte as a checksum. A short last page is
    // always kept whole.
    for (std::size_t start = kPage; start < image.size(); start += kPage) {
      const auto page = image.subspan(start, std::min(kPage, image.size() - start));
      // A page that does not add up keeps its first byte: it may not be a checksum.
      const bool checked = page.size() == kPage && byteSum(page) == 0;
      const auto data = checked ? page.subspan(1) : page;
      stream.insert(stream.end(), data.begin(), data.end());
    }
    return stream;
  }
  // Otherwise the image is taken as unpaged. The bridge header is looked for after the basic TEDS
  // bytes, then at the page-0 template start, and the first match runs to the image end.
  for (const std::size_t start : {layout::kBasicTedsBytes, layout::kPage0TemplateStart}) {
    if (templateIdAt(image, start) == kBridgeTemplate) {
      return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(start), image.end());
    }
  }
  return std::nullopt;
}

// A linear map from an unsigned code to a physical value using the layout's step and offset.
double scaledCode(std::uint64_t code) { return static_cast<double>(code) * layout::kCodeStep + layout::kCodeOffset; }

// 1998-01-01 plus the given days, proleptic Gregorian, as YYYY-MM-DD.
std::string calibrationDateText(std::uint16_t days) {
  using namespace std::chrono;
  // Whole days are added through sys_days, so std::chrono supplies month and leap-year lengths.
  // The 16-byte buffer fits the 10 characters plus the terminator.
  const year_month_day date{sys_days{year{1998} / January / 1} + std::chrono::days{days}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string initialsText(std::span<const std::uint8_t> stream, std::size_t bit) {
  std::string text;
  // Each of the three codes maps as follows: 0 becomes a space, 1 to 26 become 'A' to 'Z' through
  // 64 + c, and larger codes are dropped. For example, codes 1, 2, 0 give "AB " and trim to "AB".
  for (int i = 0; i < 3; ++i) {
    const auto c = static_cast<unsigned>(readBits(stream, bit + i * layout::kInitialWidth, layout::kInitialWidth));
    if (c == 0) {
      text.push_back(' ');
    } else if (c <= 26) {
      text.push_back(static_cast<char>(64 + c));
    }
  }
  trimTrailingSpaces(text);
  return text;
}

std::string userTextAt(std::span<const std::uint8_t> stream, std::size_t textBit) {
  std::string text;
  // The text block starts with a 2-bit selector. A stream too short for one character, or a
  // different selector, gives empty text.
  if (!holds(stream, textBit, 2 + layout::kTextCharBits) || readBits(stream, textBit, 2) != layout::kTextSelector) {
    return text;
  }
  // Characters are read until the stream ends or a 0 or 127 appears. Codes below 32 are skipped.
  for (std::size_t bit = textBit + 2; holds(stream, bit, layout::kTextCharBits); bit += layout::kTextCharBits) {
    const auto c = static_cast<unsigned>(readBits(stream, bit, layout::kTextCharBits));
    if (c == 0 || c == 127) break;
    if (c >= 32) text.push_back(static_cast<char>(c));
  }
  trimTrailingSpaces(text);
  return text;
}

// KEY=value pairs separated by semicolons; later keys replace earlier ones.
void applyTextPairs(TedsBridgeTemplate& bridge, std::string& unitTag) {
  std::string_view rest = bridge.userText;
  while (true) {
    const std::size_t end = rest.find(';');
    const std::string_view piece = rest.substr(0, end);
    const std::size_t equals = piece.find('=');
    // A pair needs '=' after at least one key character and at least one character after it. For
    // example, "mfr = X ; UNIT=kN" sets manufacturerText to "X" and unitTag to "kN".
    if (equals != std::string_view::npos && equals != 0 && equals + 1 < piece.size()) {
      std::string key(trimSpaces(piece.substr(0, equals)));
      // Keys are matched in any ASCII case, while values keep their case. Unknown keys and empty
      // values are ignored.
      for (char& c : key) c = asciiUpper(c);
      const std::string_view value = trimSpaces(piece.substr(equals + 1));
      if (!value.empty()) {
        if (key == "MFR") {
          bridge.manufacturerText = value;
        } else if (key == "MODEL") {
          bridge.modelText = value;
        } else if (key == "TYPE") {
          bridge.typeText = value;
        } else if (key == "UNIT") {
          unitTag = value;
        }
      }
    }
    // The last piece has no ';' after it. Breaking here ends the loop after that piece has been
    // handled.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<ExtendedForceUnit> findExtendedForceUnitByTag(std::string_view tag) {
  for (const ExtendedForceUnit& row : kExtendedForceUnits) {
    if (row.tag.size() != tag.size()) continue;
    bool same = true;
    // The comparison is ASCII case-insensitive on equal-length tags, and the first matching row
    // wins.
    for (std::size_t i = 0; i < tag.size() && same; ++i) same = asciiUpper(row.tag[i]) == asciiUpper(tag[i]);
    if (same) return row;
  }
  return std::nullopt;
}

std::optional<ExtendedForceUnit> findExtendedForceUnitByCode(std::uint8_t code) {
  for (const ExtendedForceUnit& row : kExtendedForceUnits) {
    // Returns the first row whose code matches, or nullopt.
    if (row.code == code) return row;
  }
  return std::nullopt;
}

TedsReadout decodeTeds(const Frame& frame) {
  const std::span<const std::uint8_t> bytes = frame.bytes;
  if (bytes.size() < kReadoutMinLength || bytes[0] != kKindTeds) {
    throw std::invalid_argument("Unexpected TEDS response shape");
  }
  TedsReadout readout;
  readout.responded = true;
  readout.status = bytes[kReadoutStatusOffset];
  // A nonzero status fills only the kind and status fields. The frame must then be exactly the
  // error length.
  if (readout.status != 0) {
    if (bytes.size() != kTedsErrorLength) throw std::invalid_argument("Unexpected short TEDS error frame");
    return readout;
  }
  if (bytes.size() < kTedsHeaderLength) throw std::invalid_argument("Truncated TEDS frame");
  const std::uint16_t length = readU16(bytes, kTedsPayloadLengthOffset);
  // The frame must be the header plus exactly the announced payload, and the payload may not
  // exceed its maximum.
  if (length > kTedsMaxPayload || bytes.size() != kTedsHeaderLength + length) {
    throw std::invalid_argument("TEDS payload length mismatch");
  }

  readout.memoryFamily = bytes[kReadoutFamilyOffset];
  readout.templateId = bytes[kReadoutTemplateOffset];
  readout.manufacturerId = readU16(bytes, kReadoutManufacturerOffset);
  readout.modelNumber = readU16(bytes, kReadoutModelOffset);
  const auto letter = static_cast<char>(bytes[kReadoutVersionLetterOffset]);
  // A byte that is not an ASCII capital letter is stored as '\0'.
  readout.versionLetter = isAsciiUpper(letter) ? letter : '\0';
  readout.versionNumber = bytes[kReadoutVersionNumberOffset];
  readout.auxFlag = bytes[kReadoutAuxFlagOffset] != 0;
  readout.serialNumber = readU16(bytes, kReadoutSerialOffset) |
                         (static_cast<std::uint32_t>(bytes[kReadoutSerialHighOffset]) << 16);
  // The name takes up to 20 bytes and stops at the first zero.
  const auto name = bytes.subspan(kReadoutNameOffset, kReadoutNameBytes);
  for (const std::uint8_t c : name) {
    if (c == 0) break;
    readout.templateName.push_back(static_cast<char>(c));
  }
  // The 64-bit ROM ID is built from two u32 words, low word first.
  readout.romId = readU32(bytes, kReadoutRomOffset) |
                  (static_cast<std::uint64_t>(readU32(bytes, kReadoutRomOffset + 4)) << 32);
  readout.image.assign(bytes.begin() + kTedsHeaderLength, bytes.end());

  // A header ID of 0 is recovered from the image. Ten bytes are needed because extraction reads
  // bytes 8 and 9.
  if (readout.templateId == 0 && readout.image.size() >= 10) {
    const std::uint8_t found = extractTedsTemplateId(readout.image);
    if (found != 0) {
      readout.templateId = found;
      readout.templateName = tedsTemplateName(found);
    }
  }
  // bridge is filled only for the bridge template, and even then it can be nullopt when decoding
  // fails.
  if (readout.templateId == kBridgeTemplate) readout.bridge = decodeTedsBridgeTemplate(readout.image);
  return readout;
}

TedsPage decodeTedsPage(const Frame& frame, std::uint16_t expectedSequence, std::uint8_t expectedPage) {
  const std::span<const std::uint8_t> bytes = frame.bytes;
  if (bytes.size() != kTedsPageLength || bytes[0] != kKindTedsPage) {
    throw std::invalid_argument("Unexpected response shape");
  }
  TedsPage page;
  page.status = bytes[1];
  page.page = bytes[kPageIndexOffset];
  page.size = bytes[kPageSizeOffset];
  page.totalLength = readU16(bytes, kPageTotalOffset);
  // The page must answer the caller's sequence and page, fit the page data area, stay within the
  // image limit and have a zero reserved word.
  const bool valid = readU16(bytes, kPageSequenceOffset) == expectedSequence &&
                     page.totalLength <= kTedsMaxImageBytes && expectedPage < kPageCount &&
                     page.page == expectedPage && page.size <= kTedsPageDataBytes &&
                     readU32(bytes, kPageReservedOffset) == 0;
  if (!valid) throw std::invalid_argument("Invalid VX3600 TEDS page response");
  // Only size bytes are copied, which the check above keeps within the page data area.
  const auto data = bytes.subspan(kPageDataOffset, page.size);
  page.data.assign(data.begin(), data.end());
  return page;
}

std::uint8_t extractTedsTemplateId(std::span<const std::uint8_t> image) {
  // Reading the header at byte 8 touches bytes 8 and 9, so at least 10 bytes are needed.
  if (image.size() <= 9) return 0;
  const std::uint8_t first = templateIdAt(image, 8);
  if (isKnownTemplate(first)) return first;
  // The header at byte 9 reads bytes 9 and 10, hence the 11-byte requirement.
  if (image.size() >= 11) {
    const std::uint8_t second = templateIdAt(image, 9);
    if (isKnownTemplate(second)) return second;
  }
  return 0;
}

double tedsRatedSensitivity(double minPhysical, double maxPhysical, double minElectrical, double maxElectrical) {
  const double fullScale = std::max(std::fabs(minPhysical), std::fabs(maxPhysical));
  // The span slope times the full scale. For example, physical -500 to 1000 with electrical -1 to
  // 2 gives 3/1500 * 1000 = 2.
  return (maxElectrical - minElectrical) / (maxPhysical - minPhysical) * fullScale;
}

bool tedsSensitivityAcceptable(double sensitivity) {
  const double magnitude = std::fabs(sensitivity);
  // NaN and infinities fail isfinite. The sign is ignored when the limits are checked.
  return std::isfinite(sensitivity) && magnitude >= layout::kMinSensitivity && magnitude <= layout::kMaxSensitivity;
}

std::optional<TedsBridgeTemplate> decodeTedsBridgeTemplate(std::span<const std::uint8_t> image) {
  if (image.size() < kMinTemplateImage) return std::nullopt;
  const auto built = templateStream(image);
  if (!built) return std::nullopt;
  const std::span<const std::uint8_t> stream = *built;
  // All mandatory bits must be present, the selector must be 0 and the template ID must be the
  // bridge template.
  if (!holds(stream, 0, layout::kMandatoryBits) || readBits(stream, layout::kSelectorBit, 2) != 0 ||
      readBits(stream, layout::kTemplateIdBit, 8) != kBridgeTemplate) {
    return std::nullopt;
  }

  TedsBridgeTemplate bridge;
  bridge.unit = static_cast<std::uint8_t>(readBits(stream, layout::kUnitBit, 6));
  // The 6-bit unit code is accepted only up to 45 and only when sensorUnit knows it.
  if (bridge.unit > 45 || sensorUnit(bridge.unit) == nullptr) return std::nullopt;

  bridge.minPhysical = readFloat(stream, layout::kMinPhysicalBit);
  bridge.maxPhysical = readFloat(stream, layout::kMaxPhysicalBit);
  // The negated comparison rejects equal bounds as well as NaN.
  if (!std::isfinite(bridge.minPhysical) || !std::isfinite(bridge.maxPhysical) ||
      !(bridge.minPhysical < bridge.maxPhysical) ||
      readBits(stream, layout::kElectricalSelectorBit, 2) != layout::kElectricalSelector) {
    return std::nullopt;
  }

  const double minElectrical = readFloat(stream, layout::kMinElectricalBit);
  const double maxElectrical = readFloat(stream, layout::kMaxElectricalBit);
  if (!std::isfinite(minElectrical) || !std::isfinite(maxElectrical)) return std::nullopt;
  // Both electrical bounds are scaled by 1000 before the sensitivity is derived from them.
  bridge.minElectrical = minElectrical * 1000.0;
  bridge.maxElectrical = maxElectrical * 1000.0;
  bridge.fullScale = std::max(std::fabs(bridge.minPhysical), std::fabs(bridge.maxPhysical));
  if (!(bridge.fullScale > 0.0)) return std::nullopt;
  bridge.sensitivity =
      tedsRatedSensitivity(bridge.minPhysical, bridge.maxPhysical, bridge.minElectrical, bridge.maxElectrical);
  if (!tedsSensitivityAcceptable(bridge.sensitivity)) return std::nullopt;

  // Without the full physical block, the calibration block is looked for at the bridge type
  // position instead.
  std::size_t calibrationBit = layout::kBridgeTypeBit;
  if (holds(stream, 0, layout::kPhysicalBlockMinBits)) {
    bridge.bridgeType = static_cast<std::uint8_t>(readBits(stream, layout::kBridgeTypeBit, 2));
    bridge.impedance = scaledCode(readBits(stream, layout::kImpedanceBit, layout::kImpedanceWidth));
    bridge.responseTime =
        layout::kResponseTimeBase *
        std::pow(layout::kResponseTimeGrowth,
                 static_cast<double>(readBits(stream, layout::kResponseTimeBit, layout::kResponseTimeWidth)));
    bridge.excitationNominal = scaledCode(readBits(stream, layout::kExcitationNominalBit, layout::kExcitationWidth));
    bridge.excitationMin = scaledCode(readBits(stream, layout::kExcitationMinBit, layout::kExcitationWidth));
    bridge.excitationMax = scaledCode(readBits(stream, layout::kExcitationMaxBit, layout::kExcitationWidth));
    calibrationBit = layout::kCalibrationBlockBit;
  }

  std::size_t textBit = calibrationBit;
  // The calibration block is optional. When it is absent, the user text is read from where that
  // block would start.
  if (holds(stream, calibrationBit, layout::kCalibrationBlockBits)) {
    bridge.calibrationDays = static_cast<std::uint16_t>(readBits(stream, calibrationBit, 16));
    // Day count 0 leaves calibrationDate empty.
    if (bridge.calibrationDays != 0) bridge.calibrationDate = calibrationDateText(bridge.calibrationDays);
    bridge.calibrationInitials = initialsText(stream, calibrationBit + layout::kInitialsOffset);
    bridge.calibrationPeriod = static_cast<std::uint16_t>(
        readBits(stream, calibrationBit + layout::kPeriodOffset, layout::kPeriodWidth));
    bridge.measurementId = static_cast<std::uint16_t>(
        readBits(stream, calibrationBit + layout::kMeasurementIdOffset, layout::kMeasurementIdWidth));
    textBit = calibrationBit + layout::kCalibrationBlockBits;
  }

  bridge.userText = userTextAt(stream, textBit);
  std::string unitTag;
  applyTextPairs(bridge, unitTag);
  // The unit tag applies only when the TEDS unit is newton. The bounds and full scale are divided
  // by newtonsPerUnit, so 10000 N with 1000 newtons per unit becomes 10. Sensitivity is left
  // unchanged because the division cancels in it.
  if (!unitTag.empty() && bridge.unit == kNewtonUnitCode) {
    if (const auto row = findExtendedForceUnitByTag(unitTag)) {
      bridge.unit = row->code;
      bridge.minPhysical /= row->newtonsPerUnit;
      bridge.maxPhysical /= row->newtonsPerUnit;
      bridge.fullScale /= row->newtonsPerUnit;
    }
  }
  bridge.decoded = true;
  return bridge;
}

std::string_view tedsManufacturerName(std::uint16_t manufacturerId) {
  // Known manufacturer IDs map to display names, and any other ID gives "Unknown".
  switch (manufacturerId) {
    case 17: return "Vishay";
    case 18: return "Bruel & Kjaer";
    case 22: return "Honeywell";
    case 25: return "Endevco";
    case 28: return "Measurement Spec";
    case 29: return "Transducer Tech";
    case 30: return "PCB Piezotronics";
    case 31: return "Kistler";
    case 33: return "Futek";
    case 35: return "HBM";
    case 102: return "Interface";
    case 13721: return "HALVIK";
    default: return "Unknown";
  }
}

std::string_view tedsTemplateName(std::uint8_t templateId) {
  static constexpr std::array<std::string_view, 19> kNames{
      "IEPE accel/force", "charge amp",    "mic preamp", "mic + preamp",        "condenser mic",
      "high-level voltage", "current loop", "resistive", "bridge (load/press)", "LVDT/RVDT",
      "strain gauge",     "thermocouple",  "RTD",        "thermistor",          "potentiometer",
      "cal table",        "cal curve",     "freq response", "charge amp 2"};
  if (templateId == 0) return "none";
  // IDs in the known range index the table at id - 25.
  if (isKnownTemplate(templateId)) return kNames[templateId - kFirstKnownTemplate];
  return "unknown";
}

std::string_view tedsBridgeTypeName(std::uint8_t bridgeType) {
  // Codes 0 to 2 each have a name, and any other code gets the fallback name.
  switch (bridgeType) {
    case 0: return "1/4 桥";
    case 1: return "半桥";
    case 2: return "全桥";
    default: return "未知";
  }
}

std::string_view tedsFamilyName(std::uint8_t familyCode) {
  // Three memory family codes have names, and any other code gives "Unknown".
  switch (familyCode) {
    case 0x14: return "DS2430A";
    case 0x23: return "DS2433";
    case 0x2D: return "DS2431/DS28E07";
    default: return "Unknown";
  }
}

}  // namespace halvik::vx3600
