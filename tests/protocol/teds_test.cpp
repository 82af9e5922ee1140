/*
 * Tests the TEDS decoders against hand-built bytes: decodeTeds for the readout reply header,
 * decodeTedsPage for a single page reply, extractTedsTemplateId for the template ID search,
 * decodeTedsBridgeTemplate for the bit-packed template 33 fields, and the name and unit tables.
 * BitStream writes LSB-first fields, and bridgeStream uses it to place the mandatory template
 * fields at fixed bit offsets. unpagedImage or pagedImage then wrap that stream as an image, with
 * pagedImage adding per-page checksums. readoutFrame and pageFrame build whole replies. Refusals
 * are matched by their exact std::invalid_argument text, so rewording a message in the library
 * breaks these tests.
 */
#include "vx3600/protocol/teds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvik::vx3600 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Test-side LSB-first bit writer, kept apart from the library's own. Bits past
// the end are dropped, so a short stream holds the head of the layout.
struct BitStream {
  Bytes bytes;
  // Bytes start zeroed because put only sets bits and never clears them.
  explicit BitStream(std::size_t size) : bytes(size, 0) {}
  void put(std::size_t bit, unsigned width, std::uint64_t value) {
    for (unsigned i = 0; i < width; ++i) {
      const std::size_t at = bit + i;
      if (at / 8 >= bytes.size()) return;
      // Bit i of value goes to absolute bit `bit + i`: byte at/8, bit at%8. Since only ones are
      // ORed in, writing a field twice ORs the two values, so each field must be written once into
      // zero bits.
      if ((value >> i) & 1U) bytes[at / 8] = static_cast<std::uint8_t>(bytes[at / 8] | (1U << (at % 8)));
    }
  }
  // bit_cast stores the raw IEEE-754 pattern, so NaN and infinity reach the decoder unchanged.
  void putFloat(std::size_t bit, float value) { put(bit, 32, std::bit_cast<std::uint32_t>(value)); }
  void putText(std::size_t bit, const std::string& text) {
    // The 2-bit selector value 3 marks a text block, and each character takes 7 bits. No
    // terminator is written: the bits after the text stay zero, and the tests show a zero
    // character ends the text.
    put(bit, 2, 3);
    for (std::size_t i = 0; i < text.size(); ++i) put(bit + 2 + 7 * i, 7, static_cast<unsigned char>(text[i]));
  }
};

// The defaults form a valid template: 0 to 1000 in unit 4 over 0 to 0.002 V/V (2 mV/V), which
// gives a sensitivity of 2.
struct Mandatory {
  unsigned unit = 4;
  float minPhysical = 0.0F;
  float maxPhysical = 1000.0F;
  float minElectrical = 0.0F;  // V/V
  float maxElectrical = 0.002F;
  unsigned electricalSelector = 2;
  unsigned selector = 0;
  unsigned templateId = 33;
};

// A template 33 stream of `size` bytes with the mandatory fields written.
BitStream bridgeStream(std::size_t size, const Mandatory& m = {}) {
  BitStream s(size);
  // Fields are packed with no padding: selector 2 bits, ID 8, unit 6, two float32 physical limits
  // from bit 16, electrical selector 2 bits at 80, and two float32 electrical limits from bit 82.
  // The mandatory part therefore ends at bit 146, which needs a stream of at least 19 bytes.
  s.put(0, 2, m.selector);
  s.put(2, 8, m.templateId);
  s.put(10, 6, m.unit);
  s.putFloat(16, m.minPhysical);
  s.putFloat(48, m.maxPhysical);
  s.put(80, 2, m.electricalSelector);
  s.putFloat(82, m.minElectrical);
  s.putFloat(114, m.maxElectrical);
  return s;
}

// Basic TEDS bytes (content irrelevant to the template) followed by the stream.
Bytes unpagedImage(const Bytes& stream, std::size_t start = 8) {
  // The 0x5A filler stands in for the basic TEDS bytes. With start 8, the stream's first byte is
  // image byte 8.
  Bytes image(start, 0x5A);
  image.insert(image.end(), stream.begin(), stream.end());
  return image;
}

std::uint8_t pageChecksum(const Bytes& image, std::size_t pageStart, std::size_t checksumAt) {
  unsigned sum = 0;
  for (std::size_t i = pageStart; i < pageStart + 32; ++i) {
    if (i != checksumAt) sum += image[i];
  }
  // The checksum is the negated sum of the other 31 bytes, so all 32 bytes of the page add up to 0
  // mod 256. Example: if the others sum to 0x1F3, the checksum is 0x0D, and 0x1F3 + 0x0D = 0x200.
  return static_cast<std::uint8_t>(-sum);
}

// 128-byte paged image: checksum at byte 8 and at the first byte of pages 1 to 3.
Bytes pagedImage(const Bytes& stream116) {
  // Layout: 4 pages of 32 bytes. Page 0 holds 8 basic bytes, a checksum at byte 8, then 23 stream
  // bytes. Pages 1 to 3 each hold a checksum followed by 31 stream bytes, giving 23 + 3 × 31 = 116
  // stream bytes in all.
  Bytes image(128, 0);
  for (std::size_t i = 0; i < 8; ++i) image[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  std::copy_n(stream116.begin(), 23, image.begin() + 9);
  for (std::size_t page = 1; page < 4; ++page) {
    std::copy_n(stream116.begin() + 23 + static_cast<std::ptrdiff_t>(31 * (page - 1)), 31,
                image.begin() + static_cast<std::ptrdiff_t>(32 * page + 1));
  }
  // Checksums are computed after all data is copied, since each one covers its whole page.
  image[8] = pageChecksum(image, 0, 8);
  for (std::size_t page = 1; page < 4; ++page) image[32 * page] = pageChecksum(image, 32 * page, 32 * page);
  return image;
}

// ---------------------------------------------------------------- readout reply

Bytes readoutFrame(const Bytes& image) {
  // Header layout: [0] reply kind, [1] status, [2] family, [3] template ID, [4..5] manufacturer
  // and [6..7] model (little-endian), [8] version letter, [9] version number, [10] aux flag,
  // [11..13] serial, [14..33] a 20-byte name, [34..41] ROM ID, [42..43] image length. The image
  // follows.
  Bytes f(44, 0);
  f[0] = 0x84;
  f[1] = 0x00;
  f[2] = 0x2D;                  // family
  f[3] = 0;                     // template id
  f[4] = 0x99; f[5] = 0x35;     // manufacturer 13721
  f[6] = 0x34; f[7] = 0x12;     // model 0x1234
  f[8] = 'C';
  f[9] = 7;
  f[10] = 2;                    // aux flag
  f[11] = 0x56; f[12] = 0x34; f[13] = 0x12;  // serial 0x123456
  const char name[] = "abc";
  std::memcpy(&f[14], name, 3);
  for (int i = 0; i < 8; ++i) f[34 + i] = static_cast<std::uint8_t>(0x08 - i);  // ROM 0x0102..08 reversed
  // The declared length is little-endian, and a wrong value is refused as a length mismatch.
  f[42] = static_cast<std::uint8_t>(image.size());
  f[43] = static_cast<std::uint8_t>(image.size() >> 8);
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

TEST(DecodeTeds, ShortErrorFrameCarriesOnlyTheStatus) {
  // With a nonzero status, a 4-byte frame is accepted and only responded and status are filled in.
  // All other fields keep their empty defaults.
  const TedsReadout r = decodeTeds(Frame{{0x84, 0x01, 0xAA, 0xBB}});
  EXPECT_TRUE(r.responded);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.memoryFamily, 0);
  EXPECT_EQ(r.templateId, 0);
  EXPECT_EQ(r.manufacturerId, 0);
  EXPECT_TRUE(r.templateName.empty());
  EXPECT_TRUE(r.image.empty());
  EXPECT_FALSE(r.bridge.has_value());
}

TEST(DecodeTeds, RefusesBadShapesWithExactTexts) {
  // A 65-byte image is over the 64-byte limit that EmptyImageAndFullLengthImage accepts.
  // lengthShort declares 10 bytes but carries 9, and lengthLong carries 11.
  Bytes lengthTooLarge = readoutFrame(Bytes(65, 0));
  Bytes lengthShort = readoutFrame(Bytes(10, 0));
  lengthShort.pop_back();
  Bytes lengthLong = readoutFrame(Bytes(10, 0));
  lengthLong.push_back(0);
  // Status 0 with 43 bytes is one byte short of the 44-byte header.
  Bytes truncated(43, 0);
  truncated[0] = 0x84;
  const struct {
    Bytes frame;
    const char* message;
  } cases[] = {
      {{}, "Unexpected TEDS response shape"},
      {{0x84, 0x00, 0x00}, "Unexpected TEDS response shape"},
      {{0x83, 0x01, 0x00, 0x00}, "Unexpected TEDS response shape"},
      {{0x84, 0x01, 0x00, 0x00, 0x00}, "Unexpected short TEDS error frame"},
      {{0x84, 0x01, 0x00}, "Unexpected TEDS response shape"},
      {truncated, "Truncated TEDS frame"},
      {lengthTooLarge, "TEDS payload length mismatch"},
      {lengthShort, "TEDS payload length mismatch"},
      {lengthLong, "TEDS payload length mismatch"},
  };
  // Each case must throw std::invalid_argument with exactly the listed text. A return is a
  // failure, and any other exception type escapes the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      decodeTeds(Frame{c.frame});
      ADD_FAILURE() << "accepted a frame of " << c.frame.size() << " bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DecodeTeds, CopiesTheHeaderFields) {
  const Bytes image{1, 2, 3};
  const TedsReadout r = decodeTeds(Frame{readoutFrame(image)});
  EXPECT_TRUE(r.responded);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.memoryFamily, 0x2D);
  EXPECT_EQ(r.templateId, 0);
  EXPECT_EQ(r.manufacturerId, 13721);
  EXPECT_EQ(r.modelNumber, 0x1234);
  EXPECT_EQ(r.versionLetter, 'C');
  EXPECT_EQ(r.versionNumber, 7);
  EXPECT_TRUE(r.auxFlag);
  EXPECT_EQ(r.serialNumber, 0x123456U);
  EXPECT_EQ(r.templateName, "abc");
  EXPECT_EQ(r.romId, 0x0102030405060708ULL);
  EXPECT_EQ(r.image, image);
  EXPECT_FALSE(r.bridge.has_value());
}

TEST(DecodeTeds, EmptyImageAndFullLengthImage) {
  EXPECT_TRUE(decodeTeds(Frame{readoutFrame({})}).image.empty());
  // 64 bytes is the largest image accepted, and it is copied byte for byte.
  Bytes full(64);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decodeTeds(Frame{readoutFrame(full)}).image, full);
}

TEST(DecodeTeds, VersionLetterOnlyUpperCase) {
  const struct {
    std::uint8_t byte;
    char expected;
  } cases[] = {{'A', 'A'}, {'Z', 'Z'}, {'a', 0}, {'@', 0}, {'[', 0}, {0, 0}, {0xC1, 0}};
  for (const auto& c : cases) {
    Bytes f = readoutFrame({});
    f[8] = c.byte;
    EXPECT_EQ(decodeTeds(Frame{f}).versionLetter, c.expected) << int{c.byte};
  }
}

TEST(DecodeTeds, TemplateNameStopsAtZeroOrFieldEnd) {
  Bytes f = readoutFrame({});
  // The name field is filled to its full 20 bytes with no zero, so the name ends at the field
  // boundary.
  std::memset(&f[14], 'x', 20);
  EXPECT_EQ(decodeTeds(Frame{f}).templateName, std::string(20, 'x'));
  // Frame byte 20 is offset 6 of the name field, so six characters remain.
  f[20] = 0;
  EXPECT_EQ(decodeTeds(Frame{f}).templateName, std::string(6, 'x'));
}

TEST(DecodeTeds, FindsTemplateInImageWhenInstrumentDidNot) {
  BitStream s = bridgeStream(56);
  const Bytes image = unpagedImage(s.bytes);
  // The stream's first byte carries the selector in bits 0..1 and the ID's low 6 bits above them:
  // 33 << 2 | 0 = 0x84. Byte 9's low bits hold 33 >> 6 = 0.
  ASSERT_EQ(image[8], 0x84);
  ASSERT_EQ(image[9] & 0x03, 0x00);
  const TedsReadout r = decodeTeds(Frame{readoutFrame(image)});
  EXPECT_EQ(r.templateId, 33);
  // The instrument sent template 0 and name "abc". The ID found in the image replaces both, and
  // the name comes from tedsTemplateName.
  EXPECT_EQ(r.templateName, "bridge (load/press)");
  ASSERT_TRUE(r.bridge.has_value());
  EXPECT_DOUBLE_EQ(r.bridge->maxPhysical, 1000.0);
}

TEST(DecodeTeds, InvalidBridgeTemplateLeavesNoBridge) {
  Mandatory m;
  // Equal physical limits make the template invalid, but the ID search still reports 33.
  m.minPhysical = m.maxPhysical;
  const TedsReadout r = decodeTeds(Frame{readoutFrame(unpagedImage(bridgeStream(56, m).bytes))});
  EXPECT_EQ(r.templateId, 33);
  EXPECT_FALSE(r.bridge.has_value());
}

TEST(DecodeTeds, InstrumentTemplateIdDecidesWhetherBridgeIsDecoded) {
  const Bytes image = unpagedImage(bridgeStream(56).bytes);
  Bytes f = readoutFrame(image);
  // An instrument-supplied ID of 33 skips the search, yet the bridge fields are still decoded from
  // the image.
  f[3] = 33;
  std::memcpy(&f[14], "bridge", 6);
  TedsReadout r = decodeTeds(Frame{f});
  EXPECT_EQ(r.templateName, "bridge");  // the instrument's name is kept
  EXPECT_TRUE(r.bridge.has_value());
  f[3] = 36;  // thermocouple: no search, no bridge
  r = decodeTeds(Frame{f});
  EXPECT_EQ(r.templateId, 36);
  EXPECT_FALSE(r.bridge.has_value());
}

TEST(DecodeTeds, ShortImageIsNotSearched) {
  // A 9-byte image is below the 10 bytes the ID search needs, so the 0x84 at byte 8 is never read
  // and the instrument's name stays.
  const TedsReadout r = decodeTeds(Frame{readoutFrame({0, 0, 0, 0, 0, 0, 0, 0, 0x84})});
  EXPECT_EQ(r.templateId, 0);
  EXPECT_EQ(r.templateName, "abc");
}

// ---------------------------------------------------------------- page reply

Bytes pageFrame(std::uint16_t sequence, std::uint8_t page, std::uint8_t size, std::uint16_t total) {
  // Layout: [0] reply kind, [1] status, [2..3] sequence and [6..7] total length (little-endian),
  // [4] page, [5] size, [8..11] reserved and left zero, [12..75] 64 data bytes.
  Bytes f(76, 0);
  f[0] = 0x91;
  f[1] = 0x05;
  f[2] = static_cast<std::uint8_t>(sequence);
  f[3] = static_cast<std::uint8_t>(sequence >> 8);
  f[4] = page;
  f[5] = size;
  f[6] = static_cast<std::uint8_t>(total);
  f[7] = static_cast<std::uint8_t>(total >> 8);
  for (std::size_t i = 0; i < 64; ++i) f[12 + i] = static_cast<std::uint8_t>(0xA0 + i);
  return f;
}

TEST(DecodeTedsPage, DecodesThePageFields) {
  // Only the first `size` of the 64 data bytes are returned. Here size 3 gives 0xA0..0xA2.
  const TedsPage p = decodeTedsPage(Frame{pageFrame(0xBEEF, 1, 3, 128)}, 0xBEEF, 1);
  EXPECT_EQ(p.status, 5);
  EXPECT_EQ(p.page, 1);
  EXPECT_EQ(p.size, 3);
  EXPECT_EQ(p.totalLength, 128);
  EXPECT_EQ(p.data, (Bytes{0xA0, 0xA1, 0xA2}));
  EXPECT_EQ(decodeTedsPage(Frame{pageFrame(1, 0, 64, 64)}, 1, 0).data.size(), 64U);
  // Size 0 with total 0 is accepted and yields no data.
  EXPECT_TRUE(decodeTedsPage(Frame{pageFrame(1, 0, 0, 0)}, 1, 0).data.empty());
}

TEST(DecodeTedsPage, RefusesWrongShapeAndContent) {
  Bytes wrongKind = pageFrame(1, 0, 8, 8);
  wrongKind[0] = 0x84;
  Bytes longer = pageFrame(1, 0, 8, 8);
  longer.push_back(0);
  Bytes reserved = pageFrame(1, 0, 8, 8);
  // A nonzero reserved byte alone makes the frame invalid.
  reserved[11] = 1;
  const struct {
    Bytes frame;
    std::uint16_t sequence;
    std::uint8_t page;
    const char* message;
  } cases[] = {
      {wrongKind, 1, 0, "Unexpected response shape"},
      {longer, 1, 0, "Unexpected response shape"},
      {Bytes(75, 0x91), 1, 0, "Unexpected response shape"},
      {pageFrame(2, 0, 8, 8), 1, 0, "Invalid VX3600 TEDS page response"},
      {pageFrame(1, 0, 8, 129), 1, 0, "Invalid VX3600 TEDS page response"},
      {pageFrame(1, 1, 8, 8), 1, 0, "Invalid VX3600 TEDS page response"},
      {pageFrame(1, 2, 8, 8), 1, 2, "Invalid VX3600 TEDS page response"},
      {pageFrame(1, 0, 65, 8), 1, 0, "Invalid VX3600 TEDS page response"},
      {reserved, 1, 0, "Invalid VX3600 TEDS page response"},
  };
  for (const auto& c : cases) {
    try {
      decodeTedsPage(Frame{c.frame}, c.sequence, c.page);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------- template ID search

TEST(ExtractTedsTemplateId, SearchesBytesEightThenNine) {
  // Builds an image of 0xFF so that unused selector bits read as 3. It puts the ID's low 6 bits
  // above the selector at `at`, and the high 2 bits into the low bits of the next byte, keeping
  // that byte's upper bits. Nothing is written unless both bytes fit.
  const auto with = [](std::size_t size, std::size_t at, std::uint8_t id, std::uint8_t selector) {
    Bytes image(size, 0xFF);
    if (at + 1 < size) {
      image[at] = static_cast<std::uint8_t>((id << 2) | selector);
      image[at + 1] = static_cast<std::uint8_t>((image[at + 1] & ~0x03U) | (id >> 6));
    }
    return image;
  };
  const struct {
    Bytes image;
    std::uint8_t expected;
  } cases[] = {
      {with(10, 8, 33, 0), 33},
      {with(9, 8, 33, 0), 0},
      {with(11, 8, 25, 0), 25},
      {with(11, 8, 43, 0), 43},
      {with(11, 8, 33, 1), 0},   // selector not 0, byte 9..10 hold no ID
      {with(11, 9, 36, 0), 36},  // byte 8 is 0xFF: selector 3
      {with(10, 9, 36, 0), 0},   // the second candidate needs 11 bytes
      {with(11, 8, 24, 0), 0},
      {with(11, 8, 44, 0), 0},
      {Bytes(12, 0), 0},
  };
  // Accepted IDs here run from 25 to 43. An ID at byte 8 needs a 10-byte image and selector 0. The
  // byte-9 candidate is tried when byte 8's selector is 3, and it needs 11 bytes.
  for (const auto& c : cases) EXPECT_EQ(extractTedsTemplateId(c.image), c.expected);
  // The 8-bit ID takes bits 2..7 of byte 8 and bits 0..1 of byte 9.
  EXPECT_EQ(extractTedsTemplateId(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x00}), 33);
  // With byte 9 = 0x01 the ID is 33 + 1 × 64 = 97, outside 25..43, so 0 is returned.
  EXPECT_EQ(extractTedsTemplateId(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x01}), 0);  // 33 + 64
}

// ---------------------------------------------------------------- template 33

TEST(DecodeTedsBridgeTemplate, DecodesEveryBlockOfAnUnpagedImage) {
  BitStream s = bridgeStream(60, {.unit = 4, .minPhysical = -500.0F, .maxPhysical = 1000.0F,
                                  .minElectrical = -0.001F, .maxElectrical = 0.002F});
  // The physical block starts right after the mandatory part at bit 146. Its fields are bridge
  // type 2 bits, impedance 18, response time 6, and three excitation voltages of 9 bits each,
  // ending at bit 199.
  s.put(146, 2, 2);      // full bridge
  // Impedance and excitation follow (raw + 1) × 0.1: 3499 → 350 Ω, 99 → 10 V, 9 → 1 V, 149 → 15 V.
  // StreamLengthDecidesOptionalBlocks gives raw 0 → 0.1.
  s.put(148, 18, 3499);  // 350 ohm
  s.put(166, 6, 10);     // 1e-6 * 1.3^10
  s.put(172, 9, 99);     // 10 V
  s.put(181, 9, 9);      // 1 V
  s.put(190, 9, 149);    // 15 V
  // The calibration block runs 199..253: days 16 bits, three 5-bit initials, period 12 bits,
  // measurement ID 11 bits. Day 1 maps to 1998-01-02, so day 789 lands on 2000-02-29.
  s.put(199, 16, 789);   // 2000-02-29
  s.put(215, 5, 10);     // J
  s.put(220, 5, 0);      // space
  s.put(225, 5, 19);     // S
  s.put(230, 12, 365);
  s.put(242, 11, 2047);
  s.putText(253, "TYPE=load cell  ");
  const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->decoded);
  EXPECT_EQ(t->unit, 4);
  EXPECT_DOUBLE_EQ(t->minPhysical, -500.0);
  EXPECT_DOUBLE_EQ(t->maxPhysical, 1000.0);
  // Electrical limits are stored in V/V and reported multiplied by 1000, so 0.002 V/V becomes 2.0.
  EXPECT_DOUBLE_EQ(t->minElectrical, static_cast<double>(-0.001F) * 1000.0);
  EXPECT_DOUBLE_EQ(t->maxElectrical, static_cast<double>(0.002F) * 1000.0);
  EXPECT_DOUBLE_EQ(t->fullScale, 1000.0);
  // Sensitivity is the electrical span over the physical span, times fullScale: (2 − (−1)) mV/V /
  // (1000 − (−500)) × 1000 = 2.0.
  EXPECT_NEAR(t->sensitivity, 2.0, 1e-6);  // 3 mV/V over 1500 units, times 1000
  EXPECT_EQ(t->bridgeType, 2);
  EXPECT_DOUBLE_EQ(t->impedance, 350.0);
  EXPECT_DOUBLE_EQ(t->responseTime, 1e-6 * std::pow(1.3, 10));
  EXPECT_DOUBLE_EQ(t->excitationNominal, 10.0);
  EXPECT_DOUBLE_EQ(t->excitationMin, 1.0);
  EXPECT_DOUBLE_EQ(t->excitationMax, 15.0);
  EXPECT_EQ(t->calibrationDays, 789);
  EXPECT_EQ(t->calibrationDate, "2000-02-29");
  EXPECT_EQ(t->calibrationInitials, "J S");
  EXPECT_EQ(t->calibrationPeriod, 365);
  EXPECT_EQ(t->measurementId, 2047);
  // Trailing spaces of the text are trimmed. TYPE= feeds typeText, and MFR= is absent, so
  // manufacturerText stays empty.
  EXPECT_EQ(t->userText, "TYPE=load cell");
  EXPECT_EQ(t->typeText, "load cell");
  EXPECT_TRUE(t->manufacturerText.empty());
}

TEST(DecodeTedsBridgeTemplate, UnpagedTemplateMayStartAtByteNine) {
  const BitStream s = bridgeStream(40);
  // An image whose stream starts at byte 9 is still found, but one starting at byte 10 is not.
  EXPECT_TRUE(decodeTedsBridgeTemplate(unpagedImage(s.bytes, 9)).has_value());
  EXPECT_FALSE(decodeTedsBridgeTemplate(unpagedImage(s.bytes, 10)).has_value());
}

TEST(DecodeTedsBridgeTemplate, PagedImageDropsChecksumBytes) {
  BitStream s = bridgeStream(116);
  s.put(199, 16, 1);
  // The text lies past page 0, so it decodes correctly only if the checksum bytes of pages 1 to 3
  // are removed from the stream.
  s.putText(253, "MFR=Acme;MODEL=LC-1");
  const Bytes image = pagedImage(s.bytes);
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->calibrationDate, "1998-01-02");
  EXPECT_EQ(t->manufacturerText, "Acme");
  EXPECT_EQ(t->modelText, "LC-1");
}

TEST(DecodeTedsBridgeTemplate, PageWithBadChecksumIsKeptWhole) {
  // Written at bit 191 so that it lands at bit 199 once the checksum byte of
  // page 1 (stream bits 184..191 after page 0) is kept.
  BitStream s = bridgeStream(116);
  s.put(191, 16, 0x1234);
  Bytes image = pagedImage(s.bytes);
  // With valid checksums, page 1's checksum byte is dropped, so the value written at bit 191 does
  // not sit at bit 199.
  EXPECT_NE(decodeTedsBridgeTemplate(image)->calibrationDays, 0x1234);
  // Breaking page 1's sum keeps its checksum byte as data. That shifts later stream bits by 8, so
  // the value lands at bit 199.
  image[32] = static_cast<std::uint8_t>(image[32] + 1);
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->calibrationDays, 0x1234);
}

TEST(DecodeTedsBridgeTemplate, IncompleteLastPageIsTakenAsIs) {
  BitStream s = bridgeStream(116);
  s.put(191, 16, 0x1234);
  Bytes image = pagedImage(s.bytes);
  // 60 bytes leave page 1 with 28 of its 32 bytes, so it is not checksum-checked and its first
  // byte counts as data, with the same 8-bit shift.
  image.resize(60);  // page 1 is incomplete: its first byte is data, not a checksum
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->calibrationDays, 0x1234);
}

TEST(DecodeTedsBridgeTemplate, PageZeroMustAddUpForThePagedForm) {
  BitStream s = bridgeStream(116);
  Bytes image = pagedImage(s.bytes);
  // Breaking page 0's sum means the image is no longer treated as paged.
  image[8] = static_cast<std::uint8_t>(image[8] + 1);
  // Not paged; the unpaged search finds no template at byte 8 (checksum byte) ...
  // ... but does at byte 9, so the stream then includes the checksum bytes of pages 1 to 3.
  const auto t = decodeTedsBridgeTemplate(image);
  ASSERT_TRUE(t.has_value());
  EXPECT_DOUBLE_EQ(t->maxPhysical, 1000.0);
}

TEST(DecodeTedsBridgeTemplate, StreamLengthDecidesOptionalBlocks) {
  {
    // 19 bytes hold 152 bits: the mandatory part fits, but no optional block does. Bridge type
    // then reads 255 and the other fields stay at zero or empty.
    const auto t = decodeTedsBridgeTemplate(unpagedImage(bridgeStream(19).bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->bridgeType, 255);
    EXPECT_EQ(t->impedance, 0.0);
    EXPECT_TRUE(t->calibrationDate.empty());
    EXPECT_TRUE(t->userText.empty());
  }
  {
    // 24 bytes: no physical block; a 54-bit calibration block at 146 does not fit either,
    // so the text selector sits at 146.
    BitStream s = bridgeStream(24);
    // 24 bytes give 192 bits, so the text selector can follow the mandatory part at bit 146.
    s.putText(146, "MFR=AB");
    const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->bridgeType, 255);
    EXPECT_EQ(t->manufacturerText, "AB");
  }
  {
    // 25 bytes: physical block only.
    BitStream s = bridgeStream(25);
    s.put(146, 2, 1);
    // 25 bytes give 200 bits, enough for the physical block ending at 199 but not for the
    // calibration block.
    s.put(148, 18, 0);
    const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->bridgeType, 1);
    EXPECT_DOUBLE_EQ(t->impedance, 0.1);
    EXPECT_DOUBLE_EQ(t->responseTime, 1e-6);
    EXPECT_EQ(t->calibrationDays, 0);
  }
  {
    // 32 bytes: the calibration block fits (253 bits) and nothing after it.
    BitStream s = bridgeStream(32);
    // 65535 days from the epoch is the last date the 16-bit field can hold.
    s.put(199, 16, 65535);
    const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->calibrationDate, "2177-06-06");
    EXPECT_TRUE(t->userText.empty());
  }
}

TEST(DecodeTedsBridgeTemplate, RefusesInvalidTemplates) {
  // Each case changes one field of the valid defaults, so the refusal is caused by that field
  // alone.
  const float nan = std::nanf("");
  const float inf = INFINITY;
  const struct {
    const char* name;
    Mandatory m;
  } cases[] = {
      {"min equals max", {.minPhysical = 5.0F, .maxPhysical = 5.0F}},
      {"min above max", {.minPhysical = 6.0F, .maxPhysical = 5.0F}},
      {"min NaN", {.minPhysical = nan}},
      {"max infinite", {.maxPhysical = inf}},
      {"electrical NaN", {.maxElectrical = nan}},
      {"electrical infinite", {.minElectrical = -inf}},
      {"electrical selector", {.electricalSelector = 1}},
      {"unit 46", {.unit = 46}},
      {"unit 63", {.unit = 63}},
      {"sensitivity 0.0000005", {.maxElectrical = 0.0000005F / 1000.0F}},
      {"sensitivity zero", {.maxElectrical = 0.0F}},
      {"sensitivity above 1000", {.maxElectrical = 1.001F}},
      {"selector", {.selector = 1}},
      {"template 34", {.templateId = 34}},
  };
  for (const auto& c : cases) {
    // The 40-byte stream holds all mandatory fields, so each refusal comes from validation and not
    // from length.
    EXPECT_FALSE(decodeTedsBridgeTemplate(unpagedImage(bridgeStream(40, c.m).bytes)).has_value()) << c.name;
  }
  // 1.0 V/V over 0..1000 gives a sensitivity of exactly 1000, which is still accepted. 1.001 gives
  // 1001 and is refused.
  EXPECT_TRUE(decodeTedsBridgeTemplate(unpagedImage(bridgeStream(40, {.maxElectrical = 1.0F}).bytes)).has_value());
  // A falling electrical range gives a sensitivity of −2, which is accepted. Only zero and values
  // outside the magnitude bounds are refused.
  EXPECT_TRUE(decodeTedsBridgeTemplate(
                  unpagedImage(bridgeStream(40, {.minElectrical = 0.002F, .maxElectrical = 0.0F}).bytes))
                  .has_value());  // negative sensitivity
}

TEST(DecodeTedsBridgeTemplate, RefusesShortOrForeignImages) {
  EXPECT_FALSE(decodeTedsBridgeTemplate(Bytes{}).has_value());
  Bytes short25 = unpagedImage(bridgeStream(17).bytes);
  ASSERT_EQ(short25.size(), 25U);
  // 8 + 17 = 25 bytes is refused before any field is read.
  EXPECT_FALSE(decodeTedsBridgeTemplate(short25).has_value());
  // 26 bytes: template found but the stream has only 144 bits.
  EXPECT_FALSE(decodeTedsBridgeTemplate(unpagedImage(bridgeStream(18).bytes)).has_value());
  // All-zero bytes give ID 0 at byte 8, and all-0xFF bytes give selector 3 with ID 255. Neither is
  // template 33.
  EXPECT_FALSE(decodeTedsBridgeTemplate(Bytes(128, 0)).has_value());
  EXPECT_FALSE(decodeTedsBridgeTemplate(Bytes(128, 0xFF)).has_value());
}

TEST(DecodeTedsBridgeTemplate, TextCharacters) {
  const struct {
    std::vector<unsigned> chars;
    std::string expected;
  } cases[] = {
      {{'A', 'B', 0, 'C'}, "AB"},
      {{'A', 127, 'C'}, "A"},
      {{'A', 1, 31, 'B'}, "AB"},
      {{' ', 'A', ' ', ' '}, " A"},
      {{126, 32, 33}, "~ !"},
  };
  for (const auto& c : cases) {
    BitStream s = bridgeStream(60);
    // Text at bit 253: selector 3, then 7-bit codes. A zero or 127 ends the text, codes 1 to 31
    // are skipped, and only trailing spaces are trimmed.
    s.put(253, 2, 3);
    for (std::size_t i = 0; i < c.chars.size(); ++i) s.put(255 + 7 * i, 7, c.chars[i]);
    EXPECT_EQ(decodeTedsBridgeTemplate(unpagedImage(s.bytes))->userText, c.expected);
  }
  BitStream other = bridgeStream(60);
  // Selector 2 is not text, so the 'A' that follows is ignored.
  other.put(253, 2, 2);
  other.put(255, 7, 'A');
  EXPECT_TRUE(decodeTedsBridgeTemplate(unpagedImage(other.bytes))->userText.empty());
}

TEST(DecodeTedsBridgeTemplate, KeyValuePairs) {
  const struct {
    std::string text;
    std::string mfr, model, type;
  } cases[] = {
      {"mfr=Q7 ; Model = X1;UNIT=KN", "Q7", "X1", ""},
      {"MFR=a;MFR=b", "b", "", ""},
      {"MFR=a;MFR= ", "a", "", ""},
      {"=x;MFR=", "", "", ""},
      {"MFR=a=b;TYPE=t", "a=b", "", "t"},
      {" type = s beam ;;model", "", "", "s beam"},
      {"OTHER=1;MODEL=m", "", "m", ""},
  };
  // The text is split on ';' and then at the first '='. Keys match case-insensitively, and spaces
  // around keys and values are trimmed. A later key overrides an earlier one unless its value is
  // empty. Pieces without '=' and unknown keys are ignored.
  for (const auto& c : cases) {
    BitStream s = bridgeStream(116);
    s.putText(253, c.text);
    const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->manufacturerText, c.mfr) << c.text;
    EXPECT_EQ(t->modelText, c.model) << c.text;
    EXPECT_EQ(t->typeText, c.type) << c.text;
  }
}

TEST(DecodeTedsBridgeTemplate, UnitTagTurnsNewtonsIntoExtendedForceUnit) {
  BitStream s = bridgeStream(116, {.unit = 4, .minPhysical = -1000.0F, .maxPhysical = 5000.0F,
                                   .minElectrical = -0.0004F, .maxElectrical = 0.002F});
  // The text carries UNIT=KN with base unit 4, so the unit becomes code 47 and the physical limits
  // are divided by 1000. Sensitivity is still (2.4 / 6000) × 5000 = 2.
  s.putText(253, "mfr=Q7 ; Model = X1;UNIT=KN");
  const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unit, 47);
  EXPECT_DOUBLE_EQ(t->minPhysical, -1.0);
  EXPECT_DOUBLE_EQ(t->maxPhysical, 5.0);
  EXPECT_DOUBLE_EQ(t->fullScale, 5.0);
  EXPECT_NEAR(t->sensitivity, 2.0, 1e-6);
  EXPECT_DOUBLE_EQ(t->maxElectrical, static_cast<double>(0.002F) * 1000.0);
  EXPECT_EQ(t->manufacturerText, "Q7");
  EXPECT_EQ(t->modelText, "X1");
}

TEST(DecodeTedsBridgeTemplate, UnitTagIgnoredUnlessNewtonAndKnown) {
  const struct {
    unsigned unit;
    std::string tag;
  } cases[] = {{5, "kN"}, {6, "tf"}, {4, "kilonewton"}, {4, "k N"}};
  // The tag applies only when the base unit is 4 and the tag matches a table row exactly. Unit 5
  // or 6, a longer word, or an inner space leave the unit and limits unchanged.
  for (const auto& c : cases) {
    BitStream s = bridgeStream(116, {.unit = c.unit});
    s.putText(253, "UNIT=" + c.tag);
    const auto t = decodeTedsBridgeTemplate(unpagedImage(s.bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unit, c.unit) << c.tag;
    EXPECT_DOUBLE_EQ(t->maxPhysical, 1000.0) << c.tag;
  }
}

TEST(DecodeTedsBridgeTemplate, InitialsMapFiveBitCodes) {
  const struct {
    unsigned codes[3];
    std::string expected;
  } cases[] = {{{1, 2, 3}, "ABC"}, {{26, 0, 0}, "Z"}, {{0, 1, 0}, " A"}, {{27, 1, 31}, "A"}, {{0, 0, 0}, ""}};
  for (const auto& c : cases) {
    BitStream s = bridgeStream(40);
    // Codes 1 to 26 map to 'A' to 'Z' and 0 to a space. Codes 27 to 31 are dropped, and trailing
    // spaces are trimmed, leaving "Z" from 26, 0, 0.
    for (int i = 0; i < 3; ++i) s.put(215 + 5 * i, 5, c.codes[i]);
    EXPECT_EQ(decodeTedsBridgeTemplate(unpagedImage(s.bytes))->calibrationInitials, c.expected);
  }
}

// ---------------------------------------------------------------- tables

TEST(TedsTables, ExtendedForceUnitByTagIgnoresCase) {
  const struct {
    const char* tag;
    int code;
  } cases[] = {{"kN", 47}, {"KN", 47}, {"kn", 47}, {"GF", 46}, {"TF", 48}, {"Ozf", 49}, {"mn", 50},
               {"", 0},    {"k", 0},   {"kN ", 0}, {"N", 0},   {"oz", 0}};
  // Lookup ignores case but not extra characters: "kN " with a trailing space, "k", "N" and ""
  // match no row.
  for (const auto& c : cases) {
    const auto row = findExtendedForceUnitByTag(c.tag);
    EXPECT_EQ(row ? row->code : 0, c.code) << c.tag;
  }
  // The row also carries the newtons per unit used to scale physical limits.
  EXPECT_DOUBLE_EQ(findExtendedForceUnitByTag("tf")->newtonsPerUnit, 9806.65);
}

TEST(TedsTables, Names) {
  // Codes absent from a table fall back to that table's fallback text, as with 19, 1, 24, 44 and
  // 0x2C here. Bridge type 3 gets the bridge table's fallback name.
  EXPECT_EQ(tedsManufacturerName(13721), "HALVIK");
  EXPECT_EQ(tedsManufacturerName(18), "Bruel & Kjaer");
  EXPECT_EQ(tedsManufacturerName(102), "Interface");
  EXPECT_EQ(tedsManufacturerName(19), "Unknown");
  EXPECT_EQ(tedsTemplateName(0), "none");
  EXPECT_EQ(tedsTemplateName(1), "unknown");
  EXPECT_EQ(tedsTemplateName(24), "unknown");
  EXPECT_EQ(tedsTemplateName(25), "IEPE accel/force");
  EXPECT_EQ(tedsTemplateName(33), "bridge (load/press)");
  EXPECT_EQ(tedsTemplateName(43), "charge amp 2");
  EXPECT_EQ(tedsTemplateName(44), "unknown");
  EXPECT_EQ(tedsBridgeTypeName(0), "1/4 桥");
  EXPECT_EQ(tedsBridgeTypeName(1), "半桥");
  EXPECT_EQ(tedsBridgeTypeName(2), "全桥");
  EXPECT_EQ(tedsBridgeTypeName(3), "未知");
  EXPECT_EQ(tedsFamilyName(0x14), "DS2430A");
  EXPECT_EQ(tedsFamilyName(0x23), "DS2433");
  EXPECT_EQ(tedsFamilyName(0x2D), "DS2431/DS28E07");
  EXPECT_EQ(tedsFamilyName(0x2C), "Unknown");
}

}  // namespace
}  // namespace halvik::vx3600
