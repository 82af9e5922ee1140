/*
 * Tests the fixed-size portable calibration image. encodePortableCalibration turns a
 * PortableLoadingCalibration record into a PortableImage byte array, and decodePortableCalibration
 * reads one back. sampleImage builds a reference image by hand at fixed little-endian offsets, and
 * both directions are compared against it. Decoder tests change copies of that image to show the
 * order of checks: schema checks run before the text and canonical-form checks, and the encoder's
 * own validation messages come through unchanged. Every refusal goes through expectInvalid, which
 * compares the exact std::invalid_argument message.
 */
#include "vx3600/protocol/portable_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace halvik::vx3600 {
namespace {

// Writes the value least-significant byte first into image[at..at+3]. For example, 0xA1B2C3D4 at
// offset 8 gives D4 C3 B2 A1 in bytes 8 to 11. There is no bounds check, so at + 4 must fit in the
// image.
void putU32(PortableImage& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Stores the IEEE-754 bit pattern of the double, low byte first. So 2.0 (0x4000000000000000)
// leaves 0x40 in byte at + 7 and zeros below it.
void putF64(PortableImage& image, std::size_t at, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) image[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Every field is set to a value the encoder accepts, so other tests can change one field and
// expect exactly one failure.
PortableLoadingCalibration sampleRecord() {
  PortableLoadingCalibration record;
  // The points are out of order on purpose, so the encoder has to sort them by input.
  record.points = {{1000.0, 10.0}, {-500.0, -5.0}, {0.0, 0.0}};  // not in input order
  // The values are positional: unit 4, sensitivity 2.0, range 100.0, configured true, matching
  // what the decode test reads back.
  record.sensor = {4, 2.0, 100.0, true};
  record.sensorSerial = "SN-15";
  record.scaleId = "multipoint/abc";
  record.electricalTableId = 0xA1B2C3D4;
  record.gain = 32;
  record.direction = 2;
  record.wiring = 1;
  record.ratiometric = true;
  record.boundToInstrument = true;
  return record;
}

// The image of sampleRecord(), laid out byte by byte.
PortableImage sampleImage() {
  // The array is zero-initialised so that every byte not written below stays 0. That covers unused
  // text bytes, point slots past the third and the tail up to byte 287, all of which the decoder
  // requires to be zero.
  PortableImage image{};
  // Bytes 0 to 3 hold schema 1, byte 4 the point count 3, byte 5 the direction 2, byte 6 the
  // sensor unit 4 and byte 7 the bound flag.
  putU32(image, 0, 1);
  image[4] = 3;
  image[5] = 2;
  image[6] = 4;
  image[7] = 1;
  putU32(image, 8, 0xA1B2C3D4);
  // Byte 12 holds gain 32. Byte 13 must stay 0, because the decoder refuses any other value there
  // as a schema error. Byte 14 is the ratiometric flag and byte 15 the wiring.
  image[12] = 0x20;
  image[13] = 0x00;
  image[14] = 1;
  image[15] = 1;
  // Sensitivity is at bytes 16 to 23 and range at bytes 24 to 31, both as little-endian doubles.
  putF64(image, 16, 2.0);
  putF64(image, 24, 100.0);
  // The serial field is bytes 32 to 47 and the scale id field is bytes 48 to 111. Each needs a
  // zero terminator inside it, so they hold at most 15 and 63 characters.
  std::memcpy(&image[32], "SN-15", 5);
  std::memcpy(&image[48], "multipoint/abc", 14);
  // Points start at byte 112, 16 bytes each, input then value, sorted by input. Eleven slots run
  // from 112 to 287, so the image is 288 bytes long.
  putF64(image, 112, -500.0);
  putF64(image, 120, -5.0);
  putF64(image, 128, 0.0);
  putF64(image, 136, 0.0);
  putF64(image, 144, 1000.0);
  putF64(image, 152, 10.0);
  return image;
}

// Runs call and fails the test if nothing is thrown. If std::invalid_argument is thrown, its
// what() must equal message exactly. Any other exception type propagates out of this helper.
template <typename F>
void expectInvalid(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Exact equality with the hand-built image covers every byte, including the zero padding.
TEST(PortableImage, EncodesTheHandBuiltImage) {
  const PortableImage image = encodePortableCalibration(sampleRecord());
  EXPECT_EQ(image, sampleImage());
  // Spot checks that do not depend on the helper above.
  EXPECT_EQ(image[0], 0x01);
  EXPECT_EQ(image[12], 0x20);
  EXPECT_EQ(image[16 + 7], 0x40);  // 2.0 = 0x4000000000000000
  EXPECT_EQ(image[112 + 7], 0xC0);  // -500.0 = 0xC07F400000000000
  EXPECT_EQ(image[112 + 6], 0x7F);
  EXPECT_EQ(image[112 + 5], 0x40);
}

// Decoding must return the points sorted by input, matching their stored order.
TEST(PortableImage, DecodesToTheSameFieldsWithSortedPoints) {
  const PortableLoadingCalibration r = decodePortableCalibration(sampleImage());
  ASSERT_EQ(r.points.size(), 3U);
  EXPECT_EQ(r.points[0].input, -500.0);
  EXPECT_EQ(r.points[0].value, -5.0);
  EXPECT_EQ(r.points[1].input, 0.0);
  EXPECT_EQ(r.points[2].input, 1000.0);
  EXPECT_EQ(r.points[2].value, 10.0);
  EXPECT_EQ(r.sensor.unit, 4);
  EXPECT_EQ(r.sensor.sensitivity, 2.0);
  EXPECT_EQ(r.sensor.range, 100.0);
  EXPECT_TRUE(r.sensor.configured);
  EXPECT_EQ(r.sensorSerial, "SN-15");
  EXPECT_EQ(r.scaleId, "multipoint/abc");
  EXPECT_EQ(r.electricalTableId, 0xA1B2C3D4U);
  EXPECT_EQ(r.gain, 32);
  EXPECT_EQ(r.direction, 2);
  EXPECT_EQ(r.wiring, 1);
  EXPECT_TRUE(r.ratiometric);
  EXPECT_TRUE(r.boundToInstrument);
  // Re-encoding the decoded record gives the original bytes back, so decode followed by encode is
  // lossless on a canonical image.
  EXPECT_EQ(encodePortableCalibration(r), sampleImage());
}

// Exercises the maxima: 11 points, a 15-character serial and a 63-character scale id. Loads are
// pushed from 200000 down to 0, and the values fall as inputs rise, which still counts as
// monotonic.
TEST(PortableImage, ElevenPointsAndFullTextsFillTheirFields) {
  PortableLoadingCalibration record = sampleRecord();
  record.points.clear();
  for (int i = 10; i >= 0; --i) record.points.push_back({i * 20000.0, i * -3.0});  // falling loads
  record.sensorSerial = std::string(15, 'S');
  record.scaleId = std::string(63, 'I');
  record.ratiometric = false;
  record.boundToInstrument = false;
  record.wiring = 0;
  const PortableImage image = encodePortableCalibration(record);
  EXPECT_EQ(image[4], 11);
  EXPECT_EQ(image[47], 0);  // terminator after the 15-character serial
  EXPECT_EQ(image[46], 'S');
  // Byte 111 is the last byte of the scale id field, so after 63 'I' characters it holds the
  // terminator.
  EXPECT_EQ(image[111], 0);
  EXPECT_EQ(image[110], 'I');
  double last = 0;
  // memcpy reads the stored double in host byte order. That equals the image's little-endian
  // layout on a little-endian host. Slot 10 is at 112 + 10 * 16 = 272 and, after sorting, holds
  // the largest input.
  std::memcpy(&last, &image[272], 8);
  EXPECT_EQ(last, 200000.0);
  const PortableLoadingCalibration back = decodePortableCalibration(image);
  ASSERT_EQ(back.points.size(), 11U);
  EXPECT_EQ(back.points.front().input, 0.0);
  // After ascending sort, the last point is input 200000 with value 10 * -3 = -30.
  EXPECT_EQ(back.points.back().value, -30.0);
  EXPECT_EQ(back.sensorSerial, record.sensorSerial);
  EXPECT_EQ(back.scaleId, record.scaleId);
  EXPECT_FALSE(back.ratiometric);
  EXPECT_FALSE(back.boundToInstrument);
}

// Each case breaks one metadata field, and all of them share one message. Gain 16 and table id 0
// are refused. Direction must be 1 to 3, wiring 0 or 1, and serial and scale id non-empty, within
// 15 and 63 bytes, with no embedded zero.
TEST(PortableImage, EncoderRefusesBadMetadata) {
  using Edit = std::function<void(PortableLoadingCalibration&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"gain 16", [](auto& r) { r.gain = 16; }},
      {"table id 0", [](auto& r) { r.electricalTableId = 0; }},
      {"direction 0", [](auto& r) { r.direction = 0; }},
      {"direction 4", [](auto& r) { r.direction = 4; }},
      {"wiring 2", [](auto& r) { r.wiring = 2; }},
      {"empty serial", [](auto& r) { r.sensorSerial.clear(); }},
      {"16-byte serial", [](auto& r) { r.sensorSerial = std::string(16, 'x'); }},
      {"serial with zero", [](auto& r) { r.sensorSerial = std::string("a\0b", 3); }},
      {"empty scale id", [](auto& r) { r.scaleId.clear(); }},
      {"64-byte scale id", [](auto& r) { r.scaleId = std::string(64, 'x'); }},
      {"scale id with zero", [](auto& r) { r.scaleId = std::string("a\0", 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortableLoadingCalibration record = sampleRecord();
    c.edit(record);
    expectInvalid([&] { encodePortableCalibration(record); }, "Invalid portable calibration metadata");
  }
  // Directions 1 and 3 are accepted, bracketing the refused 0 and 4.
  for (std::uint8_t direction : {1, 3}) {
    PortableLoadingCalibration record = sampleRecord();
    record.direction = direction;
    EXPECT_NO_THROW(encodePortableCalibration(record));
  }
}

// The record keeps gain 16 throughout, which is a metadata error. The sensor and point messages
// still appear, so the encoder checks the sensor and the points before the metadata.
TEST(PortableImage, NameplateAndPointErrorsComeFirstAndPassThrough) {
  PortableLoadingCalibration record = sampleRecord();
  record.gain = 16;
  record.sensor.sensitivity = 0.0;
  expectInvalid([&] { encodePortableCalibration(record); }, "传感器灵敏度须为非零数，范围 -100 至 100 mV/V");
  record.sensor.sensitivity = 2.0;
  record.sensor.configured = false;
  expectInvalid([&] { encodePortableCalibration(record); }, "请选择传感器单位");
  record.sensor.configured = true;
  record.points.resize(1);
  expectInvalid([&] { encodePortableCalibration(record); }, "标定需要 2 至 11 个有效加载点");
  // The value rises from 0 to 10 and then falls to 5 while the input keeps rising, so the load and
  // code are not monotonic.
  record.points = {{0, 0}, {100, 10}, {200, 5}};
  expectInvalid([&] { encodePortableCalibration(record); }, "载荷与原始码不单调，请检查加载方向和采集点");
}

// Point inputs may reach ±250000 inclusive, and 250000.5 is already refused. The value takes the
// input's sign so the two points stay monotonic.
TEST(PortableImage, PointInputLimit) {
  const struct {
    double input;
    bool accepted;
  } cases[] = {{250000.0, true}, {-250000.0, true}, {250000.5, false}, {-250000.5, false}, {300000.0, false}};
  for (const auto& c : cases) {
    PortableLoadingCalibration record = sampleRecord();
    record.points = {{0.0, 0.0}, {c.input, c.input > 0 ? 1.0 : -1.0}};
    if (c.accepted) {
      const PortableImage image = encodePortableCalibration(record);
      EXPECT_EQ(decodePortableCalibration(image).points.size(), 2U);
    } else {
      expectInvalid([&] { encodePortableCalibration(record); }, "Portable voltage out of range");
    }
  }
}

// Schema rules: the 32-bit schema word must be exactly 1, the count 2 to 11, the bound flag and
// ratiometric flag 0 or 1, and byte 13 zero.
TEST(PortableImage, DecoderSchemaChecks) {
  using Edit = std::function<void(PortableImage&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"schema 0", [](auto& i) { putU32(i, 0, 0); }},
      {"schema 2", [](auto& i) { putU32(i, 0, 2); }},
      {"schema high byte", [](auto& i) { i[3] = 1; }},
      {"1 point", [](auto& i) { i[4] = 1; }},
      {"12 points", [](auto& i) { i[4] = 12; }},
      {"bound flag 2", [](auto& i) { i[7] = 2; }},
      {"byte 13", [](auto& i) { i[13] = 1; }},
      {"ratiometric 2", [](auto& i) { i[14] = 2; }},
      // The schema is checked before the texts and the canonical form.
      {"byte 13 and unterminated serial", [](auto& i) { i[13] = 0x80; std::memset(&i[32], 'x', 16); }},
  };
  // The last case breaks both the schema and the serial text. The schema message must win.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortableImage image = sampleImage();
    c.edit(image);
    expectInvalid([&] { decodePortableCalibration(image); }, "Invalid portable calibration schema");
  }
}

// The field is filled completely with no zero byte: 16 bytes for the serial, 64 for the scale id.
TEST(PortableImage, DecoderRefusesUnterminatedTexts) {
  PortableImage serial = sampleImage();
  std::memset(&serial[32], 'x', 16);
  expectInvalid([&] { decodePortableCalibration(serial); }, "Unterminated portable calibration text");
  PortableImage scale = sampleImage();
  std::memset(&scale[48], 'y', 64);
  expectInvalid([&] { decodePortableCalibration(scale); }, "Unterminated portable calibration text");
}

// The decoder refuses unsorted points rather than sorting them. Bytes after each terminator must
// be zero. Byte 40 lies past the terminator of "SN-15" at 37, byte 100 lies past the scale id
// terminator at 62, and byte 200 falls in slot 5, beyond the three points used.
TEST(PortableImage, DecoderAcceptsOnlyCanonicalImages) {
  using Edit = std::function<void(PortableImage&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"descending points", [](auto& i) {
         // Swaps the first and third points, so inputs run from 1000 down to -500.
         putF64(i, 112, 1000.0); putF64(i, 120, 10.0);
         putF64(i, 144, -500.0); putF64(i, 152, -5.0);
       }},
      {"byte after serial terminator", [](auto& i) { i[40] = 'z'; }},
      {"byte after scale id terminator", [](auto& i) { i[100] = 1; }},
      {"unused point slot", [](auto& i) { i[200] = 1; }},
      {"last byte", [](auto& i) { i[287] = 0x80; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortableImage image = sampleImage();
    c.edit(image);
    expectInvalid([&] { decodePortableCalibration(image); }, "Noncanonical portable calibration payload");
  }
}

// The decoder runs the same validation as the encoder and keeps its messages. Byte 152 is the
// third point's value and byte 144 its input. With 250001 the input stays the largest, so the
// image is still canonical and the range check is what fails.
TEST(PortableImage, DecoderPassesEncoderErrorsOn) {
  const struct {
    const char* name;
    std::function<void(PortableImage&)> edit;
    const char* message;
  } cases[] = {
      {"gain 16", [](auto& i) { i[12] = 16; }, "Invalid portable calibration metadata"},
      {"wiring 7", [](auto& i) { i[15] = 7; }, "Invalid portable calibration metadata"},
      {"empty serial", [](auto& i) { std::memset(&i[32], 0, 16); }, "Invalid portable calibration metadata"},
      {"NaN sensitivity", [](auto& i) { putF64(i, 16, std::numeric_limits<double>::quiet_NaN()); },
       "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
      {"range 0", [](auto& i) { putF64(i, 24, 0.0); }, "量程须大于 0，最大为 16777.215（所选单位）"},
      {"infinite load", [](auto& i) { putF64(i, 152, INFINITY); }, "标定点超出设备可保存的范围"},
      {"point out of range", [](auto& i) { putF64(i, 144, 250001.0); }, "Portable voltage out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortableImage image = sampleImage();
    c.edit(image);
    expectInvalid([&] { decodePortableCalibration(image); }, c.message);
  }
}

}  // namespace
}  // namespace halvik::vx3600
