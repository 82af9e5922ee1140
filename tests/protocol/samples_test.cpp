// Sample frame decoding and frame sequence tracking.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_fixtures.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {
namespace {

// Plain frame: sequence 0x0102, device time 0xA0B0C0D0, aux 0x11223344, code i = (i + 1) * 1000 with odd
// codes negative.
Bytes plainFrame(std::uint8_t header) {
  // Byte 0 value 0x82 selects the plain layout and 0x8D the electrical one. Byte 1 is the header,
  // bytes 2-3 the sequence, 4-7 the device time, 8-11 the aux word, and 32 four-byte codes fill 12
  // to 139. The decoder accepts only exactly 140 bytes.
  Bytes bytes{0x82, header, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0x44, 0x33, 0x22, 0x11};
  bytes.resize(140);
  for (std::size_t i = 0; i < 32; ++i) {
    // Odd slots are negated, so slot 1 holds -2000 and slot 31 holds -32000.
    const auto code = static_cast<std::int32_t>((i + 1) * 1000) * ((i % 2) ? -1 : 1);
    putLe32(bytes, 12 + 4 * i, static_cast<std::uint32_t>(code));
  }
  return bytes;
}

// Electrical frame: codes in slots 0-14 are -(i + 1) * 256, companions (i + 1) * 1000000 nV.
Bytes electricalFrame(std::uint8_t count, std::uint16_t mask, std::uint32_t tableSequence, std::uint8_t bank = 1,
                      std::uint8_t version = 1) {
  // The count goes in the header shifted left one bit, leaving bit 0 clear. Codes in slots 0 to 14
  // fill bytes 12 to 71 and companions fill 72 to 131. The mask is at 132-133, the bank at 134,
  // the version at 135 and the table sequence at 136-139.
  Bytes bytes{0x8D, static_cast<std::uint8_t>(count << 1), 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  bytes.resize(140);
  for (std::size_t i = 0; i < 15; ++i) {
    putLe32(bytes, 12 + 4 * i, static_cast<std::uint32_t>(-static_cast<std::int32_t>((i + 1) * 256)));
    putLe32(bytes, 72 + 4 * i, static_cast<std::uint32_t>((i + 1) * 1000000));
  }
  bytes[132] = static_cast<std::uint8_t>(mask);
  bytes[133] = static_cast<std::uint8_t>(mask >> 8);
  bytes[134] = bank;
  bytes[135] = version;
  putLe32(bytes, 136, tableSequence);
  return bytes;
}

struct HeaderCase {
  std::uint8_t header;
  std::optional<int> count;  // empty: refused
  bool alarm;
};

// From the table, the count is the header shifted right one bit, with 0 meaning 32, and bit 0 is
// the alarm. For example, 0x3F gives 31 with the alarm set, while 0x42 (33) and 0xFF (127) are
// refused.
class PlainHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PlainHeaders, CountAndAlarmFlag) {
  const HeaderCase& c = GetParam();
  const Frame frame{plainFrame(c.header)};
  if (!c.count) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeSamples(frame); }, "Invalid VX3600 sample count");
    return;
  }
  const SampleFrame samples = decodeSamples(frame);
  EXPECT_EQ(samples.count, *c.count);
  EXPECT_EQ(samples.header, c.header);
  EXPECT_EQ(samples.alarm(), c.alarm);
}

INSTANTIATE_TEST_SUITE_P(Table, PlainHeaders,
                         ::testing::Values(HeaderCase{0x00, 32, false}, HeaderCase{0x01, 32, true},
                                           HeaderCase{0x40, 32, false}, HeaderCase{0x41, 32, true},
                                           HeaderCase{0x3F, 31, true}, HeaderCase{0x02, 1, false},
                                           HeaderCase{0x42, std::nullopt, false},
                                           HeaderCase{0xFF, std::nullopt, false}));

// Header 0x02 announces one code, yet all 32 slots are copied. A plain frame leaves the
// companions, mask and electrical sequence at zero.
TEST(DecodeSamples, PlainFrameCopiesEveryCodeSlotWhateverTheCount) {
  const SampleFrame samples = decodeSamples(Frame{plainFrame(0x02)});
  EXPECT_EQ(samples.count, 1);
  EXPECT_FALSE(samples.electrical);
  EXPECT_EQ(samples.sequence, 0x0102);
  EXPECT_EQ(samples.deviceTimeMs, 0xA0B0C0D0u);
  EXPECT_EQ(samples.auxWord, 0x11223344u);
  EXPECT_EQ(samples.codes[0], 1000);
  EXPECT_EQ(samples.codes[1], -2000);
  EXPECT_EQ(samples.codes[31], -32000);
  for (const std::int32_t value : samples.companion) EXPECT_EQ(value, 0);
  EXPECT_EQ(samples.validMask, 0);
  EXPECT_EQ(samples.electricalSequence, 0u);
}

// Slot 31 starts at byte 12 + 4 * 31 = 136. Both ends of the 24-bit range come through with their
// sign.
TEST(DecodeSamples, TwentyFourBitCodesKeepTheirSign) {
  Bytes bytes = plainFrame(0x00);
  putLe32(bytes, 12, 0xFF800000u);  // -8388608
  putLe32(bytes, 136, 0x007FFFFFu);  // 8388607 in the last slot
  const SampleFrame samples = decodeSamples(Frame{bytes});
  EXPECT_EQ(samples.codes[0], -8388608);
  EXPECT_EQ(samples.codes[31], 8388607);
}

// Count 15 gives header byte 0x1E. Slot 14 holds -15 * 256 = -3840 with a companion of 15000000,
// and slots 15 to 31 stay zero.
TEST(DecodeSamples, ElectricalFrameCarriesCompanionValues) {
  const SampleFrame samples = decodeSamples(Frame{electricalFrame(15, 0x7FFF, 42)});
  EXPECT_TRUE(samples.electrical);
  EXPECT_EQ(samples.count, 15);
  EXPECT_EQ(samples.sequence, 0xFFFF);
  EXPECT_EQ(samples.deviceTimeMs, 1u);
  EXPECT_EQ(samples.validMask, 0x7FFF);
  EXPECT_EQ(samples.electricalSequence, 42u);
  EXPECT_EQ(samples.codes[0], -256);
  EXPECT_EQ(samples.codes[14], -15 * 256);
  EXPECT_EQ(samples.companion[0], 1000000);
  EXPECT_EQ(samples.companion[14], 15000000);
  for (std::size_t i = 15; i < samples.codes.size(); ++i) EXPECT_EQ(samples.codes[i], 0) << i;
}

// The frame carries 15 slots, but only the first three are decoded. Slots 3 and above stay zero in
// both arrays.
TEST(DecodeSamples, ElectricalFrameFillsOnlyTheFirstCountSlots) {
  const SampleFrame samples = decodeSamples(Frame{electricalFrame(3, 0x0005, 7, 0)});
  EXPECT_EQ(samples.count, 3);
  EXPECT_EQ(samples.codes[2], -768);
  EXPECT_EQ(samples.companion[2], 3000000);
  EXPECT_EQ(samples.codes[3], 0);
  EXPECT_EQ(samples.companion[3], 0);
  EXPECT_EQ(samples.companion[14], 0);
}

struct ElectricalCase {
  const char* name;
  std::uint8_t count;  // 0 here means header byte 0, i.e. 32 codes
  std::uint16_t mask;
  std::uint32_t tableSequence;
  std::uint8_t bank;
  std::uint8_t version;
  const char* error;  // nullptr: decodes
};

// Mask bits must lie below the count, and a non-zero mask needs a non-zero table sequence, while
// an empty mask allows sequence 0. The count must be at most 15, the bank 0 or 1, and the version
// exactly 1.
const ElectricalCase kElectricalCases[] = {
    {"FullMaskWithSequence", 15, 0x7FFF, 9, 1, 1, nullptr},
    {"FullMaskWithoutSequence", 15, 0x7FFF, 0, 1, 1, "Invalid electrical validity mask/sequence"},
    {"MaskBitAtCount", 15, 0x8000, 9, 1, 1, "Invalid electrical validity mask/sequence"},
    {"MaskBitAboveSmallCount", 2, 0x0004, 9, 0, 1, "Invalid electrical validity mask/sequence"},
    {"EmptyMaskWithoutSequence", 15, 0x0000, 0, 1, 1, nullptr},
    {"SixteenCodes", 16, 0x0000, 9, 1, 1, "Invalid electrical sample header"},
    {"HeaderZeroMeansThirtyTwo", 0, 0x0000, 9, 1, 1, "Invalid electrical sample header"},
    {"BankTwo", 15, 0x0001, 9, 2, 1, "Invalid electrical sample header"},
    {"HeaderVersionZero", 15, 0x0001, 9, 1, 0, "Invalid electrical sample header"},
    {"HeaderVersionTwo", 15, 0x0001, 9, 1, 2, "Invalid electrical sample header"},
};

class ElectricalHeaders : public ::testing::TestWithParam<ElectricalCase> {};

TEST_P(ElectricalHeaders, HeaderMaskAndSequenceChecks) {
  const ElectricalCase& c = GetParam();
  const Frame frame{electricalFrame(c.count, c.mask, c.tableSequence, c.bank, c.version)};
  if (c.error == nullptr) {
    const SampleFrame samples = decodeSamples(frame);
    EXPECT_EQ(samples.validMask, c.mask);
    EXPECT_EQ(samples.electricalSequence, c.tableSequence);
  } else {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeSamples(frame); }, c.error);
  }
}

// Names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Table, ElectricalHeaders, ::testing::ValuesIn(kElectricalCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Header 0x42 means 33 codes, which would also break the electrical header. The count message is
// the one thrown.
TEST(DecodeSamples, CountCheckComesBeforeTheElectricalHeader) {
  Bytes bytes = electricalFrame(15, 0, 0);
  bytes[1] = 0x42;
  expectThrowWithText<std::invalid_argument>([&] { (void)decodeSamples(Frame{bytes}); }, "Invalid VX3600 sample count");
}

// One byte short, one byte long, an unknown kind byte 0x8E and an empty frame all give the same
// shape error.
TEST(DecodeSamples, ShapeErrors) {
  Bytes shorter = plainFrame(0);
  shorter.pop_back();
  Bytes longer = plainFrame(0);
  longer.push_back(0);
  Bytes otherKind = plainFrame(0);
  otherKind[0] = 0x8E;
  for (const Bytes& bytes : {shorter, longer, otherKind, Bytes{}}) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeSamples(Frame{bytes}); },
                                               "Unexpected response shape");
  }
}

// Going from 65535 to 0 is a forward step of 1 across the wrap, so nothing is lost. Going from 0
// to 5 skips 4 frames. A repeat or a backward step throws and leaves last unchanged.
TEST(SequenceTracker, CountsLostFramesAcrossTheWrapAndRefusesRepeats) {
  SequenceTracker tracker;
  EXPECT_FALSE(tracker.seen);
  EXPECT_EQ(tracker.observe(65535), 0u);
  EXPECT_EQ(tracker.observe(0), 0u);
  EXPECT_EQ(tracker.observe(5), 4u);

  expectThrowWithText<std::runtime_error>([&] { (void)tracker.observe(5); },
                                          "Duplicate or reversed sample frame sequence");
  EXPECT_EQ(tracker.last, 5);
  expectThrowWithText<std::runtime_error>([&] { (void)tracker.observe(4); },
                                          "Duplicate or reversed sample frame sequence");
  EXPECT_EQ(tracker.last, 5);
  // A step of exactly half the range counts as loss, one more as a reversal.
  EXPECT_EQ(tracker.observe(32773), 32767u);
  // 32773 + 32769 wraps to 6, a forward distance of 32769 from 32773. That is past half the range,
  // so it counts as a reversal.
  expectThrowWithText<std::runtime_error>([&] { (void)tracker.observe(static_cast<std::uint16_t>(32773 + 32769)); },
                                          "Duplicate or reversed sample frame sequence");
  EXPECT_EQ(tracker.last, 32773);
}

// On the first frame the tracker reports no loss, whatever its value, and only records seen and
// last.
TEST(SequenceTracker, FirstFrameIsNeverALoss) {
  for (const std::uint16_t first : {0, 1, 40000, 65535}) {
    SequenceTracker tracker;
    EXPECT_EQ(tracker.observe(first), 0u);
    EXPECT_TRUE(tracker.seen);
    EXPECT_EQ(tracker.last, first);
  }
}

}  // namespace
}  // namespace halvik::vx3600
