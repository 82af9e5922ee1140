/*
 * Tests encodeTedsBridgeImage, which packs a TedsBridgeWriteSpec into a 128-byte TedsImage of four
 * 32-byte pages. The result is checked against a hand-built image and read back through
 * decodeTedsBridgeTemplate. The helpers streamOf, bits and floatAt let the test read fields
 * without the decoder. streamOf drops the page checksum bytes to give the template bit stream, and
 * bits reads a field at any bit offset, least-significant bit first. Invalid input throws
 * std::invalid_argument carrying the message of the earliest failed check. Out-of-range scaled
 * codes, calibration fields and texts are clamped or cleaned instead of refused.
 */
#include "vx3600/protocol/teds_encode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vx3600/protocol/teds.h"

namespace halvik::vx3600 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A valid sheet used as the base for every edit. Unit 47 is one of the extended force units (46 to
// 50), and it decodes as kN with a range of 0 to 5.
TedsBridgeWriteSpec baseSheet() {
  TedsBridgeWriteSpec sheet;
  sheet.manufacturerId = 13721;
  sheet.modelNumber = 1234;
  sheet.versionLetter = 'B';
  sheet.versionNumber = 5;
  sheet.serialNumber = 0x123456;
  sheet.manufacturerText = "HALVIK";
  sheet.modelText = "LC-200";
  sheet.typeText = "S";
  sheet.unit = 47;
  sheet.minPhysical = 0.0;
  sheet.maxPhysical = 5.0;
  sheet.sensitivity = 2.0;
  sheet.bridgeType = 2;
  sheet.impedance = 350.0;
  sheet.responseTime = 1e-5;
  sheet.excitationNominal = 10.0;
  sheet.excitationMin = 2.0;
  sheet.excitationMax = 15.0;
  sheet.calibrationDays = 9000;
  sheet.calibrationInitials = "jd";
  sheet.calibrationPeriod = 365;
  sheet.measurementId = 42;
  return sheet;
}

// The template stream with the checksum bytes removed, read back by the test itself.
Bytes streamOf(const TedsImage& image) {
  // Bytes 0 to 7 are the basic TEDS fields and byte 8 is skipped with the checksums. Every later
  // page begins with its checksum byte at 32 * page, so bytes 32 * page + 1 to 32 * page + 31 are
  // appended, giving 23 + 3 * 31 = 116 bytes.
  Bytes stream(image.begin() + 9, image.begin() + 32);
  for (std::size_t page = 1; page < 4; ++page) {
    stream.insert(stream.end(), image.begin() + static_cast<std::ptrdiff_t>(32 * page + 1),
                  image.begin() + static_cast<std::ptrdiff_t>(32 * page + 32));
  }
  return stream;
}

// Bit i of the result is bit (bit + i) % 8 of byte (bit + i) / 8, so bits(b, 14, 15) spans bytes 1
// to 3. width may be up to 64, and there is no bounds check.
std::uint64_t bits(const Bytes& bytes, std::size_t bit, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>((bytes[(bit + i) / 8] >> ((bit + i) % 8)) & 1U) << i;
  }
  return value;
}

// Reinterprets the 32-bit field as an IEEE single, which is how the template stores ranges and
// electrical limits.
float floatAt(const Bytes& bytes, std::size_t bit) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits(bytes, bit, 32)));
}

TEST(EncodeTedsBridgeImage, MatchesHandBuiltImage) {
  const TedsImage expected{
      0x99, 0xB5, 0x34, 0x41, 0x14, 0x56, 0x34, 0x12, 0x6F, 0x84, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x40, 0x9C, 0x45, 0x02, 0x00, 0x00, 0x00, 0xBC, 0x49, 0x0C, 0xEC, 0xB8, 0xDA, 0x40, 0x32, 0x66,
      0x30, 0x42, 0x25, 0x94, 0x11, 0x45, 0x40, 0x5B, 0xA8, 0xE0, 0xA6, 0x51, 0xDA, 0x43, 0x06, 0x99,
      0xD6, 0xE4, 0x72, 0xD7, 0x7C, 0x12, 0x8B, 0xCC, 0x1E, 0x73, 0xD8, 0x92, 0xC1, 0x60, 0x3B, 0x6A,
      0x21, 0x16, 0x5A, 0xEC, 0x4D, 0x77, 0x55, 0x67, 0x92, 0xDA, 0x5B, 0x3B, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  // Byte-exact comparison, so a change in any field, any padding or any checksum shows up here.
  EXPECT_EQ(encodeTedsBridgeImage(baseSheet()), expected);
}

// Sensitivity passes through single precision, hence the 1e-7 relative tolerance. Day count 9000
// decodes to a date string, initials come back uppercased, and the user text is built from the
// three texts plus the UNIT tag that the extended unit needs.
TEST(EncodeTedsBridgeImage, RoundTripsThroughTheDecoder) {
  const TedsImage image = encodeTedsBridgeImage(baseSheet());
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unit, 47);
  EXPECT_DOUBLE_EQ(t->minPhysical, 0.0);
  EXPECT_DOUBLE_EQ(t->maxPhysical, 5.0);
  EXPECT_DOUBLE_EQ(t->fullScale, 5.0);
  EXPECT_NEAR(t->sensitivity, 2.0, 2.0 * 1e-7);
  EXPECT_EQ(t->bridgeType, 2);
  EXPECT_DOUBLE_EQ(t->impedance, 350.0);
  EXPECT_DOUBLE_EQ(t->excitationNominal, 10.0);
  EXPECT_DOUBLE_EQ(t->excitationMin, 2.0);
  EXPECT_DOUBLE_EQ(t->excitationMax, 15.0);
  EXPECT_EQ(t->calibrationDays, 9000);
  EXPECT_EQ(t->calibrationDate, "2022-08-23");
  EXPECT_EQ(t->calibrationInitials, "JD");
  EXPECT_EQ(t->calibrationPeriod, 365);
  EXPECT_EQ(t->measurementId, 42);
  EXPECT_EQ(t->userText, "MFR=HALVIK;MODEL=LC-200;TYPE=S;UNIT=kN");
  EXPECT_EQ(t->manufacturerText, "HALVIK");
  EXPECT_EQ(t->modelText, "LC-200");
  EXPECT_EQ(t->typeText, "S");
}

// Basic layout: manufacturer in 14 bits at bit 0, model in 15 bits at bit 14, version letter in 5
// bits at bit 29 ('B' gives 2, so 'A' is 1), version number in 6 bits at bit 34, and serial in 24
// bits at bit 40.
TEST(EncodeTedsBridgeImage, BasicTedsFields) {
  const TedsImage image = encodeTedsBridgeImage(baseSheet());
  const Bytes basic(image.begin(), image.begin() + 8);
  EXPECT_EQ(bits(basic, 0, 14), 13721U);
  EXPECT_EQ(bits(basic, 14, 15), 1234U);
  EXPECT_EQ(bits(basic, 29, 5), 2U);
  EXPECT_EQ(bits(basic, 34, 6), 5U);
  EXPECT_EQ(bits(basic, 40, 24), 0x123456U);

  TedsBridgeWriteSpec sheet = baseSheet();
  // A space and a NUL both encode as letter code 0, while 'Z' encodes as 26.
  sheet.versionLetter = ' ';
  const TedsImage spaced = encodeTedsBridgeImage(sheet);
  sheet.versionLetter = '\0';
  const TedsImage none = encodeTedsBridgeImage(sheet);
  EXPECT_EQ(spaced, none);
  EXPECT_EQ(bits(Bytes(none.begin(), none.begin() + 8), 29, 5), 0U);
  sheet.versionLetter = 'Z';
  const TedsImage z = encodeTedsBridgeImage(sheet);
  EXPECT_EQ(bits(Bytes(z.begin(), z.begin() + 8), 29, 5), 26U);
}

TEST(EncodeTedsBridgeImage, ValidationBoundaries) {
  using Edit = std::function<void(TedsBridgeWriteSpec&)>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* kManufacturer = "TEDS 厂商 ID 须在 17 至 16381 之间";
  const char* kModel = "TEDS 型号数字码须在 0 至 32767 之间";
  const char* kLetter = "TEDS 版本字母须为空或 A–Z";
  const char* kVersion = "TEDS 版本号须在 0 至 63 之间";
  const char* kSerial = "TEDS 序列号须在 0 至 16777215 之间";
  const char* kUnit = "TEDS 物理单位码无效（须为 IEEE 1451.4 0..45 或设备扩展力单位 46..50）";
  const char* kRange = "TEDS 量程上限必须大于下限";
  const char* kSensitivity = "TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间";
  const char* kBridge = "TEDS 桥型无效";
  // A null message means the case must encode and also decode. The accepted bounds are:
  // manufacturer 17 to 16381, model up to 32767, version up to 63 and serial up to 16777215. The
  // letter must be a space, NUL or uppercase A–Z. The unit may be at most 50, the range finite
  // with min below max, and the sensitivity magnitude above 1e-6 and at most 1000. Bridge type 3
  // is refused.
  const struct {
    const char* name;
    Edit edit;
    const char* message;  // null: accepted
  } cases[] = {
      {"manufacturer 16", [](auto& s) { s.manufacturerId = 16; }, kManufacturer},
      {"manufacturer 17", [](auto& s) { s.manufacturerId = 17; }, nullptr},
      {"manufacturer 16381", [](auto& s) { s.manufacturerId = 16381; }, nullptr},
      {"manufacturer 16382", [](auto& s) { s.manufacturerId = 16382; }, kManufacturer},
      {"model 32767", [](auto& s) { s.modelNumber = 32767; }, nullptr},
      {"model 32768", [](auto& s) { s.modelNumber = 32768; }, kModel},
      {"letter b", [](auto& s) { s.versionLetter = 'b'; }, kLetter},
      {"letter @", [](auto& s) { s.versionLetter = '@'; }, kLetter},
      {"letter space", [](auto& s) { s.versionLetter = ' '; }, nullptr},
      {"version 63", [](auto& s) { s.versionNumber = 63; }, nullptr},
      {"version 64", [](auto& s) { s.versionNumber = 64; }, kVersion},
      {"serial 16777215", [](auto& s) { s.serialNumber = 16777215; }, nullptr},
      {"serial 16777216", [](auto& s) { s.serialNumber = 16777216; }, kSerial},
      {"unit 0", [](auto& s) { s.unit = 0; }, nullptr},
      {"unit 50", [](auto& s) { s.unit = 50; }, nullptr},
      {"unit 51", [](auto& s) { s.unit = 51; }, kUnit},
      {"unit 255", [](auto& s) { s.unit = 255; }, kUnit},
      {"min equals max", [](auto& s) { s.minPhysical = s.maxPhysical; }, kRange},
      {"min above max", [](auto& s) { s.minPhysical = 6.0; }, kRange},
      {"min NaN", [nan](auto& s) { s.minPhysical = nan; }, kRange},
      {"max infinite", [inf](auto& s) { s.maxPhysical = inf; }, kRange},
      {"negative range", [](auto& s) { s.minPhysical = -5.0; s.maxPhysical = -1.0; }, nullptr},
      {"sensitivity 0", [](auto& s) { s.sensitivity = 0.0; }, kSensitivity},
      {"sensitivity -2", [](auto& s) { s.sensitivity = -2.0; }, nullptr},
      {"sensitivity 0.0000011", [](auto& s) { s.sensitivity = 0.0000011; }, nullptr},
      // 1e-9 V/V rounds below 1e-9 in single precision: the image would not read back.
      {"sensitivity 0.000001", [](auto& s) { s.sensitivity = 0.000001; }, kSensitivity},
      {"sensitivity 0.00000099", [](auto& s) { s.sensitivity = 0.00000099; }, kSensitivity},
      {"sensitivity 1000", [](auto& s) { s.sensitivity = 1000.0; }, nullptr},
      {"sensitivity -1000.001", [](auto& s) { s.sensitivity = -1000.001; }, kSensitivity},
      {"sensitivity NaN", [nan](auto& s) { s.sensitivity = nan; }, kSensitivity},
      {"bridge type 3", [](auto& s) { s.bridgeType = 3; }, kBridge},
      // The earliest failed check decides the message.
      {"manufacturer before model", [](auto& s) { s.manufacturerId = 0; s.modelNumber = 40000; }, kManufacturer},
      {"range before sensitivity", [](auto& s) { s.maxPhysical = 0.0; s.sensitivity = 0.0; }, kRange},
      {"sensitivity before bridge", [](auto& s) { s.sensitivity = 0.0; s.bridgeType = 9; }, kSensitivity},
      // Limits that single precision cannot keep apart or finite would not read back.
      {"range beyond single", [](auto& s) { s.unit = 4; s.maxPhysical = 1e39; }, kRange},
      {"kN range beyond single", [](auto& s) { s.maxPhysical = 1e36; }, kRange},
      {"range lost in single", [](auto& s) { s.unit = 4; s.minPhysical = 1.0; s.maxPhysical = 1.0 + 1e-12; }, kRange},
  };
  for (const auto& c : cases) {
    TedsBridgeWriteSpec sheet = baseSheet();
    c.edit(sheet);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(encodeTedsBridgeImage(sheet)) << c.name;
      EXPECT_TRUE(decodeTedsBridgeTemplate(encodeTedsBridgeImage(sheet)).has_value()) << c.name;
      continue;
    }
    // try/catch is used instead of EXPECT_THROW so the exact message can be compared.
    try {
      encodeTedsBridgeImage(sheet);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// With the texts cleared, unit 47 is written as base code 4 in 6 bits at bit 10, with the range in
// newtons: 5 kN becomes 5000.0 at bit 48. The decoder restores 47 and 5.0 only through the
// "UNIT=kN" user text.
TEST(EncodeTedsBridgeImage, ExtendedForceUnitIsStoredInNewtons) {
  TedsBridgeWriteSpec sheet = baseSheet();
  sheet.manufacturerText.clear();
  sheet.modelText.clear();
  sheet.typeText.clear();
  const TedsImage image = encodeTedsBridgeImage(sheet);
  const Bytes stream = streamOf(image);
  EXPECT_EQ(bits(stream, 10, 6), 4U);
  EXPECT_EQ(floatAt(stream, 16), 0.0F);
  EXPECT_EQ(floatAt(stream, 48), 5000.0F);
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->userText, "UNIT=kN");
  EXPECT_EQ(t->unit, 47);
  EXPECT_DOUBLE_EQ(t->maxPhysical, 5.0);

  // Every extended unit row must round-trip -2 to 3 within single-precision error. Sensitivity
  // gets a looser 1e-6 tolerance because it is rescaled with the unit.
  for (const ExtendedForceUnit& row : kExtendedForceUnits) {
    sheet.unit = row.code;
    sheet.minPhysical = -2.0;
    sheet.maxPhysical = 3.0;
    const auto back = decodeTedsBridgeTemplate(encodeTedsBridgeImage(sheet));
    ASSERT_TRUE(back.has_value()) << row.tag;
    EXPECT_EQ(back->unit, row.code);
    EXPECT_NEAR(back->minPhysical, -2.0, 2.0 * 1e-7);
    EXPECT_NEAR(back->maxPhysical, 3.0, 3.0 * 1e-7);
    EXPECT_NEAR(back->sensitivity, 2.0, 2.0 * 1e-6);
  }
  // A plain newton range is stored as given. With the texts cleared there is no user text at all.
  sheet.unit = 4;
  const TedsImage newtons = encodeTedsBridgeImage(sheet);
  EXPECT_EQ(floatAt(streamOf(newtons), 48), 3.0F);
  EXPECT_TRUE(decodeTedsBridgeTemplate(newtons)->userText.empty());
}

// The electrical limits are the sensitivity in V/V times physical over max. The max limit at bit
// 114 is -2 mV/V = -0.002. The min limit at bit 82 is -0.002 * (-500 / 1000) = 0.001.
TEST(EncodeTedsBridgeImage, ElectricalLimitsFollowTheRange) {
  TedsBridgeWriteSpec sheet = baseSheet();
  sheet.unit = 4;
  sheet.minPhysical = -500.0;
  sheet.maxPhysical = 1000.0;
  sheet.sensitivity = -2.0;
  const TedsImage image = encodeTedsBridgeImage(sheet);
  const Bytes stream = streamOf(image);
  EXPECT_EQ(floatAt(stream, 82), static_cast<float>(-0.002 * (-500.0 / 1000.0)));
  EXPECT_EQ(floatAt(stream, 114), static_cast<float>(-0.002));
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->sensitivity, -2.0, 2.0 * 1e-7);
}

// Impedance is 18 bits at 148, response time 6 bits at 166, and nominal, min and max excitation 9
// bits each at 172, 181 and 190. The cases fit code = round((x - 0.1) / 0.1) for impedance and
// excitation: 350 gives 3499 and 0.16 gives 1. Response time gives 0 at 1 µs, 1 at 1.3 µs and 61
// at 10 s. Values above the top clamp to the maximum, while negative, NaN and infinite values give
// 0.
TEST(EncodeTedsBridgeImage, ScaledCodes) {
  const struct {
    double impedance, responseTime, excitation;
    std::uint64_t impedanceCode, responseCode, excitationCode;
  } cases[] = {
      {350.0, 1e-6, 10.0, 3499, 0, 99},
      {0.0, 0.0, 0.0, 0, 0, 0},
      {0.1, 1e-9, 0.1, 0, 0, 0},
      {0.16, 1.3e-6, 0.16, 1, 1, 1},
      {0.14, 1.1e-6, 0.14, 0, 0, 0},
      {-5.0, -1.0, -1.0, 0, 0, 0},
      {1e9, 1000.0, 1000.0, 262143, 63, 511},
      {26214.4, 10.0, 51.2, 262143, 61, 511},
      {std::nan(""), std::nan(""), std::nan(""), 0, 0, 0},
      {INFINITY, INFINITY, INFINITY, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TedsBridgeWriteSpec sheet = baseSheet();
    sheet.impedance = c.impedance;
    sheet.responseTime = c.responseTime;
    sheet.excitationNominal = c.excitation;
    sheet.excitationMin = c.excitation;
    sheet.excitationMax = c.excitation;
    const Bytes stream = streamOf(encodeTedsBridgeImage(sheet));
    EXPECT_EQ(bits(stream, 148, 18), c.impedanceCode) << c.impedance;
    EXPECT_EQ(bits(stream, 166, 6), c.responseCode) << c.responseTime;
    EXPECT_EQ(bits(stream, 172, 9), c.excitationCode) << c.excitation;
    EXPECT_EQ(bits(stream, 181, 9), c.excitationCode) << c.excitation;
    EXPECT_EQ(bits(stream, 190, 9), c.excitationCode) << c.excitation;
  }
  // Impedance code 0 reads back as 0.1, the lowest value the field can express.
  TedsBridgeWriteSpec sheet = baseSheet();
  sheet.impedance = 0.0;
  EXPECT_DOUBLE_EQ(decodeTedsBridgeTemplate(encodeTedsBridgeImage(sheet))->impedance, 0.1);
}

// Initials keep at most three characters, are uppercased, and turn non-letters into spaces. The
// period is capped at 4095 and the measurement id at 2047 instead of being refused.
TEST(EncodeTedsBridgeImage, CalibrationBlockLimits) {
  const struct {
    std::string initials;
    std::uint16_t period, measurementId;
    std::string decodedInitials;
    std::uint16_t decodedPeriod, decodedId;
  } cases[] = {
      {"abc", 4095, 2047, "ABC", 4095, 2047},
      {"ABCD", 4096, 2048, "ABC", 4095, 2047},
      {"a1c", 65535, 65535, "A C", 4095, 2047},
      {"Z", 0, 0, "Z", 0, 0},
      {"", 1, 1, "", 1, 1},
      {"--x", 7, 7, "  X", 7, 7},
  };
  for (const auto& c : cases) {
    TedsBridgeWriteSpec sheet = baseSheet();
    sheet.calibrationInitials = c.initials;
    sheet.calibrationPeriod = c.period;
    sheet.measurementId = c.measurementId;
    const auto t = decodeTedsBridgeTemplate(encodeTedsBridgeImage(sheet));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->calibrationInitials, c.decodedInitials) << c.initials;
    EXPECT_EQ(t->calibrationPeriod, c.decodedPeriod);
    EXPECT_EQ(t->measurementId, c.decodedId);
  }
}

// Unit 4 is used so that no UNIT tag is added. ';' and '=' are removed, non-ASCII and control
// bytes are dropped, and outer whitespace is trimmed while inner spaces stay. A part left empty is
// omitted, together with its separator.
TEST(EncodeTedsBridgeImage, TextValuesAreCleaned) {
  const struct {
    std::string mfr, model, type;
    std::string expected;
  } cases[] = {
      {"A;B=C", "", "", "MFR=ABC"},
      {"   ", "M1", "", "MODEL=M1"},
      {"  x  y ", "", "  ", "MFR=x  y"},
      {"caf\xC3\xA9", "\t1\n", "T", "MFR=caf;MODEL=1;TYPE=T"},
      {"", "", "", ""},
      {";=;", " ; ", "=", ""},
  };
  for (const auto& c : cases) {
    TedsBridgeWriteSpec sheet = baseSheet();
    sheet.unit = 4;
    sheet.manufacturerText = c.mfr;
    sheet.modelText = c.model;
    sheet.typeText = c.type;
    const auto t = decodeTedsBridgeTemplate(encodeTedsBridgeImage(sheet));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->userText, c.expected) << c.mfr;
  }
}

// The user text holds 95 characters, so "MFR=" leaves room for 91.
TEST(EncodeTedsBridgeImage, LongTextIsCutAt95Characters) {
  TedsBridgeWriteSpec sheet = baseSheet();
  sheet.unit = 4;
  sheet.manufacturerText = std::string(200, 'm');
  const TedsImage image = encodeTedsBridgeImage(sheet);
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->userText, "MFR=" + std::string(91, 'm'));
  EXPECT_EQ(t->manufacturerText, std::string(91, 'm'));
  // Nothing is written past the 95th character (bit 255 + 95 * 7 = 920).
  EXPECT_EQ(bits(streamOf(image), 920, 8), 0U);
}

// Each 32-byte page must sum to 0 modulo 256. The 120-character text crosses page boundaries, so
// the decoder must skip each page's checksum byte. Day counts from 0 to 65535 must round-trip.
TEST(EncodeTedsBridgeImage, EveryPageAddsUpAndThePagedFormIsRead) {
  TedsBridgeWriteSpec sheet = baseSheet();
  sheet.manufacturerText = std::string(120, '~');
  for (std::uint16_t days : {0, 1, 12345, 65535}) {
    sheet.calibrationDays = days;
    const TedsImage image = encodeTedsBridgeImage(sheet);
    for (std::size_t page = 0; page < 4; ++page) {
      unsigned sum = 0;
      for (std::size_t i = 0; i < 32; ++i) sum += image[32 * page + i];
      EXPECT_EQ(sum % 256, 0U) << "page " << page;
    }
    // Read unpaged (from byte 9) the checksum bytes would break the text.
    const auto t = decodeTedsBridgeTemplate(image);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->manufacturerText, std::string(91, '~'));
    EXPECT_EQ(t->calibrationDays, days);
  }
}

}  // namespace
}  // namespace halvik::vx3600
