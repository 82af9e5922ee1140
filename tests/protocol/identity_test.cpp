// Version, measurement types, sensor descriptor and stored calibration replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_fixtures.h"
#include "vx3600/protocol/identity.h"

namespace halvik::vx3600 {
namespace {

void putText(Bytes& bytes, std::size_t offset, const std::string& text) {
  // Copies characters with no terminator, so a text as long as its field fills it completely.
  for (std::size_t i = 0; i < text.size(); ++i) bytes[offset + i] = static_cast<std::uint8_t>(text[i]);
}

Bytes versionReply() {
  // 96 bytes of kind 0x86: version numbers at 1..3, text at 4..35, spare at 36, protocol at 37,
  // model at 40..55, vendor at 56..71, serial at 72..95. Bytes 38 and 39 are not read.
  Bytes bytes(96, 0);
  bytes[0] = 0x86;
  bytes[1] = 0;
  bytes[2] = 17;
  bytes[3] = 11;
  putText(bytes, 4, "build 2024-05-01");
  bytes[36] = 0x42;
  bytes[37] = 1;
  bytes[38] = 0xEE;  // not interpreted
  bytes[39] = 0xEE;
  putText(bytes, 40, "VX3600");
  putText(bytes, 56, "HALVIK");
  putText(bytes, 72, "SN-0001");
  return bytes;
}

TEST(DecodeVersion, ReadsNumbersAndTextsEndedByZero) {
  const Version version = decodeVersion(Frame{versionReply()});
  EXPECT_EQ(version.major, 0);
  EXPECT_EQ(version.minor, 17);
  EXPECT_EQ(version.patch, 11);
  EXPECT_EQ(version.spare, 0x42);
  EXPECT_EQ(version.measurementProtocol, 1);
  EXPECT_EQ(version.text, "build 2024-05-01");
  EXPECT_EQ(version.model, "VX3600");
  EXPECT_EQ(version.vendor, "HALVIK");
  EXPECT_EQ(version.deviceSerial, "SN-0001");
  // firmwareNumber packs major, minor and patch one byte apart: 0·65536 + 17·256 + 11 = 4363, and
  // 1,0,0 gives 65536.
  EXPECT_EQ(firmwareNumber(version), 4363u);
  EXPECT_EQ(firmwareNumber(1, 0, 0), 65536u);
}

TEST(DecodeVersion, FullFieldsHaveNoTerminatorAndEmptyFieldsAreEmpty) {
  Bytes bytes = versionReply();
  putText(bytes, 40, "ABCDEFGHIJKLMNOP");
  putText(bytes, 56, "QRSTUVWXYZ012345");
  putText(bytes, 4, std::string(32, 't'));
  // Zeroing from 72 to the end leaves the serial with no characters, which decodes as an empty
  // string.
  std::fill(bytes.begin() + 72, bytes.end(), 0);
  const Version version = decodeVersion(Frame{bytes});
  EXPECT_EQ(version.model, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(version.vendor, "QRSTUVWXYZ012345");
  EXPECT_EQ(version.text, std::string(32, 't'));
  EXPECT_EQ(version.deviceSerial, "");

  // A full serial field runs to the end of the frame; bytes after a zero are ignored.
  putText(bytes, 72, std::string(24, 'S'));
  // 24 characters fill bytes 72..95, so the serial ends at the frame's end rather than at a zero.
  EXPECT_EQ(decodeVersion(Frame{bytes}).deviceSerial, std::string(24, 'S'));
  bytes[43] = 0;
  // A zero at 43 ends the model after three characters. The nonzero bytes after it in the same
  // field are ignored.
  EXPECT_EQ(decodeVersion(Frame{bytes}).model, "ABC");
}

TEST(DecodeVersion, ShapeErrors) {
  Bytes longer = versionReply();
  longer.push_back(0);
  Bytes otherKind = versionReply();
  otherKind[0] = 0x87;
  // 97 bytes, kind 0x87 at the right length, and 95 bytes each fail the kind-and-length check.
  for (const Bytes& bytes : {longer, otherKind, Bytes(95, 0x86)}) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeVersion(Frame{bytes}); },
                                               "Unexpected response shape");
  }
}

Bytes measurementReply(std::uint8_t current, std::uint16_t mask, std::uint16_t sequence = 0x0102) {
  // 16 bytes: format 1 at byte 1, u16 sequence at 2, u32 parameter echo at 4, current type at 8,
  // zeros at 9..11, u16 support mask at 12. Bytes 14 and 15 are not read.
  return Bytes{0x90,
               0x01,
               static_cast<std::uint8_t>(sequence),
               static_cast<std::uint8_t>(sequence >> 8),
               0x00,
               0x00,
               0x00,
               0x00,
               current,
               0x00,
               0x00,
               0x00,
               static_cast<std::uint8_t>(mask),
               static_cast<std::uint8_t>(mask >> 8),
               0xEE,
               0xEE};
}

struct MeasurementCase {
  const char* name;
  std::uint8_t current;
  std::uint16_t mask;
  std::optional<std::vector<int>> supported;  // empty: refused
};

// Mask bit n marks type n. Only bits 0..5 and 8 produce types, so 0x01FF and 0xFE08 drop bits 6, 7
// and 9 and up. The current type must be one of those and have its bit set.
const MeasurementCase kMeasurementCases[] = {
    {"BridgeOnly", 3, 0x0008, std::vector<int>{3}},
    {"DigitalWithOthers", 8, 0x0109, std::vector<int>{0, 3, 8}},
    {"HighMaskBitsIgnored", 3, 0xFE08, std::vector<int>{3}},
    {"EveryType", 0, 0x01FF, std::vector<int>{0, 1, 2, 3, 4, 5, 8}},
    {"CurrentNotInMask", 3, 0x0001, std::nullopt},
    {"CurrentAboveEight", 9, 0x03FF, std::nullopt},
    {"CurrentSixHasNoMeaning", 6, 0x0040, std::nullopt},
    {"CurrentSevenHasNoMeaning", 7, 0x0080, std::nullopt},
};

class MeasurementTypes : public ::testing::TestWithParam<MeasurementCase> {};

TEST_P(MeasurementTypes, DecodesCurrentAndSupportedTypes) {
  const MeasurementCase& c = GetParam();
  const Frame frame{measurementReply(c.current, c.mask)};
  if (!c.supported) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeMeasurementTypes(frame, 0x0102, 0); },
                                               "VX3600 测量类型应答无效");
    return;
  }
  // The second and third arguments are the sequence and parameter the caller expects to see
  // echoed.
  const MeasurementCapabilities caps = decodeMeasurementTypes(frame, 0x0102, 0);
  EXPECT_EQ(static_cast<int>(caps.current), c.current);
  std::vector<int> supported;
  for (const MeasurementType type : caps.supported) supported.push_back(static_cast<int>(type));
  EXPECT_EQ(supported, *c.supported);
}

INSTANTIATE_TEST_SUITE_P(Table, MeasurementTypes, ::testing::ValuesIn(kMeasurementCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DecodeMeasurementTypes, ContentMismatchesAreRefusedNotShapeErrors) {
  const Bytes good = measurementReply(3, 0x0008);
  ASSERT_NO_THROW((void)decodeMeasurementTypes(Frame{good}, 0x0102, 0));
  struct Damage {
    std::size_t offset;
    std::uint8_t value;
  };
  // Format byte, sequence, parameter echo and the three zero bytes.
  for (const Damage d : {Damage{1, 0}, Damage{1, 2}, Damage{2, 0x03}, Damage{3, 0x00}, Damage{4, 1}, Damage{7, 0x80},
                         Damage{9, 1}, Damage{10, 1}, Damage{11, 0xFF}}) {
    SCOPED_TRACE(d.offset);
    Bytes bytes = good;
    bytes[d.offset] = d.value;
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeMeasurementTypes(Frame{bytes}, 0x0102, 0); },
                                               "VX3600 测量类型应答无效");
  }
  // The caller's expectations decide, not fixed values.
  Bytes echoed = good;
  putLe32(echoed, 4, 0xCAFE);
  // With a 0xCAFE echo, the reply passes once the caller expects 0xCAFE.
  EXPECT_NO_THROW((void)decodeMeasurementTypes(Frame{echoed}, 0x0102, 0xCAFE));
  // An unchanged reply is refused when the caller expects sequence 0x0103, because the reply
  // carries 0x0102.
  expectThrowWithText<std::invalid_argument>([&] { (void)decodeMeasurementTypes(Frame{good}, 0x0103, 0); },
                                             "VX3600 测量类型应答无效");
}

TEST(DecodeMeasurementTypes, ShapeErrors) {
  Bytes wrongKind = measurementReply(3, 0x0008);
  wrongKind[0] = 0x89;
  Bytes longer = measurementReply(3, 0x0008);
  longer.push_back(0);
  // A 0x89 kind and a 17-byte reply both fail before any content check.
  for (const Bytes& bytes : {wrongKind, longer}) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeMeasurementTypes(Frame{bytes}, 0x0102, 0); },
                                               "Unexpected response shape");
  }
}

Bytes sensorReply(std::uint8_t configured, std::uint8_t unit, std::uint8_t type) {
  // 16 bytes: configured at 1, unit at 2, sensor type at 3, u32 serial at 4, signed i32
  // sensitivity at 8, and a 24-bit range at 12..14.
  return Bytes{0x89, configured, unit, type,
               0x39, 0x30, 0x00, 0x00,   // serial 12345
               0x40, 0x42, 0x0F, 0x00,   // 1000000: 1 mV/V
               0x50, 0xC3, 0x00, 0xEE};  // range 50000 (50.000); byte 15 ignored
}

TEST(DecodeSensor, ReadsTheNameplate) {
  const SensorDescriptor sensor = decodeSensor(Frame{sensorReply(1, 5, 1)});
  EXPECT_TRUE(sensor.configured);
  EXPECT_EQ(sensor.unit, 5);
  EXPECT_EQ(sensor.sensorType, 1);
  EXPECT_EQ(sensor.serialNumber, 12345u);
  EXPECT_EQ(sensor.sensitivityE6, 1000000);
  EXPECT_EQ(sensor.rangeE3, 50000u);
}

TEST(DecodeSensor, RangeUsesTwentyFourBitsAndSensitivityIsSigned) {
  Bytes bytes = sensorReply(1, 0, 0);
  // Bytes 8..11 read as 0xFFF0BDC0, which is −1000000 as a signed 32-bit value.
  bytes[8] = 0xC0;  // -1000000
  bytes[9] = 0xBD;
  bytes[10] = 0xF0;
  bytes[11] = 0xFF;
  bytes[12] = 0xFF;
  bytes[13] = 0xFF;
  bytes[14] = 0xFF;
  bytes[15] = 0xFF;
  const SensorDescriptor sensor = decodeSensor(Frame{bytes});
  // Bytes 12..15 are all 0xFF, yet the range is 0xFFFFFF = 16777215, so byte 15 is not part of it.
  EXPECT_EQ(sensor.rangeE3, 16777215u);
  EXPECT_EQ(sensor.sensitivityE6, -1000000);
  bytes[14] = 0x01;
  bytes[12] = 0x00;
  bytes[13] = 0x00;
  // 00 00 01 gives 65536, which shows byte 14 is the most significant range byte.
  EXPECT_EQ(decodeSensor(Frame{bytes}).rangeE3, 65536u);
}

struct SensorCase {
  std::uint8_t configured;
  std::uint8_t unit;
  std::uint8_t type;
  bool valid;
};

class SensorChecks : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SensorChecks, FlagsAndUnitRange) {
  const SensorCase& c = GetParam();
  const Frame frame{sensorReply(c.configured, c.unit, c.type)};
  if (c.valid) {
    const SensorDescriptor sensor = decodeSensor(frame);
    EXPECT_EQ(sensor.unit, c.unit);  // passed through as sent
    EXPECT_EQ(sensor.configured, c.configured == 1);
  } else {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeSensor(frame); }, "Invalid VX3600 sensor descriptor");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SensorChecks,
                         ::testing::Values(SensorCase{0, 0x7F, 0, true},   // unit unchecked when not configured
                                           SensorCase{1, 0x7F, 0, false},  // 127 is outside -1..50
                                           SensorCase{1, 0xFF, 0, true},   // -1
                                           SensorCase{1, 0xFE, 0, false},  // -2
                                           SensorCase{1, 50, 1, true},
                                           SensorCase{1, 51, 0, false},
                                           SensorCase{2, 0, 0, false},     // configured flag above 1
                                           SensorCase{0, 0, 2, false}));   // sensor type above 1

TEST(DecodeSensor, ShapeErrors) {
  Bytes shorter = sensorReply(1, 0, 0);
  shorter.pop_back();
  Bytes wrongKind = sensorReply(1, 0, 0);
  wrongKind[0] = 0x90;
  // A 15-byte reply and a 0x90 kind are shape errors.
  for (const Bytes& bytes : {shorter, wrongKind}) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeSensor(Frame{bytes}); }, "Unexpected response shape");
  }
}

// A stored table with `count` points: point i is (1000 * (i + 1), 12345 + i), negative codes on odd points.
Bytes calibrationReply(std::uint8_t kind, std::uint8_t count, std::uint8_t state = 1) {
  // 0x8B replies are 104 bytes and others 96. After a 16-byte header, (96 − 16) / 8 = 10 and (104
  // − 16) / 8 = 11 point slots follow. Every slot is filled whatever count says, so a decoder
  // reading past count would return extra points.
  Bytes bytes(kind == 0x8B ? 104 : 96, 0);
  bytes[0] = kind;
  bytes[1] = state;
  bytes[2] = 0x07;  // code
  bytes[3] = count;
  bytes[4] = 0x20;  // gain 32
  bytes[5] = 0x00;
  bytes[6] = 0x02;  // option, any non-zero value
  bytes[7] = 0xEE;
  putLe32(bytes, 8, 10000);
  putLe32(bytes, 12, 0xEEEEEEEE);
  const std::size_t slots = (bytes.size() - 16) / 8;
  for (std::size_t i = 0; i < slots; ++i) {
    // Input is 1000·(i+1) with the sign flipped on odd slots, for example slot 1 gives −2000. The
    // value is 12345 + i.
    const std::int32_t code = static_cast<std::int32_t>(1000 * (i + 1)) * ((i % 2) ? -1 : 1);
    putLe32(bytes, 16 + 8 * i, static_cast<std::uint32_t>(code));
    putLe32(bytes, 20 + 8 * i, static_cast<std::uint32_t>(12345 + i));
  }
  return bytes;
}

TEST(DecodeCalibration, ReadsHeaderAndPointsWithoutScaling) {
  const StoredCalibration table = decodeCalibration(Frame{calibrationReply(0x87, 3)});
  EXPECT_EQ(table.state, 1);
  EXPECT_EQ(table.code, 7);
  EXPECT_EQ(table.gain, 32);
  // Byte 6 holds 2, which reads as true: the option is taken as nonzero rather than equal to 1.
  EXPECT_TRUE(table.option);
  EXPECT_EQ(table.rateMillihertz, 10000u);
  ASSERT_EQ(table.points.size(), 3u);
  // The point fields come out as doubles equal to the stored integers, with no scale applied.
  EXPECT_EQ(table.points[0].input, 1000.0);
  EXPECT_EQ(table.points[0].value, 12345.0);
  EXPECT_EQ(table.points[1].input, -2000.0);
  EXPECT_EQ(table.points[2].value, 12347.0);
}

struct CalibrationCase {
  std::uint8_t kind;
  std::uint8_t count;
  std::uint8_t state;
  bool valid;
};

class CalibrationHeaders : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationHeaders, PointCountPerVariantAndState) {
  const CalibrationCase& c = GetParam();
  const Frame frame{calibrationReply(c.kind, c.count, c.state)};
  if (c.valid) {
    const StoredCalibration table = decodeCalibration(frame);
    ASSERT_EQ(table.points.size(), c.count);
    if (c.count > 0) {
      // The last value must be 12345 + count − 1, so exactly the first count slots are read, in
      // order.
      EXPECT_EQ(table.points.back().value, 12345.0 + c.count - 1);
    }
  } else {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeCalibration(frame); }, "Invalid calibration header");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationHeaders,
                         ::testing::Values(CalibrationCase{0x8B, 11, 2, true}, CalibrationCase{0x8B, 12, 1, false},
                                           CalibrationCase{0x87, 10, 0, true}, CalibrationCase{0x87, 11, 1, false},
                                           CalibrationCase{0x87, 0, 1, true}, CalibrationCase{0x87, 2, 3, false},
                                           CalibrationCase{0x8B, 2, 0xFF, false}));

TEST(DecodeCalibration, LengthMustMatchTheKind) {
  Bytes legacyTooLong = calibrationReply(0x87, 1);
  legacyTooLong.resize(104);
  Bytes extendedTooShort = calibrationReply(0x8B, 1);
  extendedTooShort.resize(96);
  Bytes otherKind = calibrationReply(0x87, 1);
  otherKind[0] = 0x86;
  // Each kind has one length: 0x87 at 104 and 0x8B at 96 fail. So do another kind and an empty
  // frame.
  for (const Bytes& bytes : {legacyTooLong, extendedTooShort, otherKind, Bytes{}}) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeCalibration(Frame{bytes}); },
                                               "Unexpected response shape");
  }
}

}  // namespace
}  // namespace halvik::vx3600
