// Electrical calibration bank replies and the validation of a pair of banks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_fixtures.h"
#include "vx3600/protocol/electrical_bank.h"

namespace halvik::vx3600 {
namespace {

// Bit-by-bit CRC-32, independent of the table-driven one under test.
std::uint32_t referenceCrc(const Bytes& bytes, std::size_t length) {
  // The register starts at all ones, and the complement on return undoes that. This is why an
  // empty input gives 0, as the CRC test in frame_test.cpp expects.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // One step per bit, least significant bit first, using the reflected standard CRC-32
    // polynomial. The expression 0u - (crc & 1u) is 0xFFFFFFFF when the low bit is 1 and 0 when it
    // is 0. So the polynomial is XORed in only after a 1 is shifted out, with no branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The final complement makes the result match the standard CRC-32 that the decoder is expected
  // to compute over the same 112 bytes.
  return ~crc;
}

// Stores a fresh CRC so that a changed header reaches the checks after it.
Bytes resealed(Bytes bytes) {
  // The CRC covers bytes 0..111 and sits little-endian at 112..115. Recomputing it after a header
  // edit keeps the CRC check from firing first, so the test reaches the header or presence check
  // it targets. The parameter is taken by value, so the caller's buffer keeps its old CRC.
  putLe32(bytes, 112, referenceCrc(bytes, 112));
  return bytes;
}

// Bank 0, present, 3 points, sequence 7, 10 Hz, condition 1, gain 32, mode 1, variant 2,
// points (-2560000, -100000), (0, 5), (2560000, 100010); spare slots zero.
Bytes bankReply() {
  // The header is 24 bytes. Points follow at 24 as 8-byte pairs, each a signed 32-bit code then a
  // signed 32-bit value, little-endian.
  Bytes bytes{
      0x8E, 0x00, 0x01, 0x03,  // kind, bank, present, count
      0x07, 0x00, 0x00, 0x00,  // table sequence
      0x10, 0x27, 0x00, 0x00,  // 10000 mHz
      0x01, 0x00, 0x00, 0x00,  // condition word
      0x20, 0x00, 0x01, 0x02,  // gain 32, mode 1, variant 2
      0x00, 0x00, 0x00, 0x00,  // reserved
      0x00, 0xF0, 0xD8, 0xFF, 0x60, 0x79, 0xFE, 0xFF,  // point 0
      0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // point 1
      0x00, 0x10, 0x27, 0x00, 0xAA, 0x86, 0x01, 0x00,  // point 2
  };
  // 24 header bytes plus 11 point slots of 8 bytes reach 112, the end of the CRC-covered region.
  // Slots 3..10 stay zero, and 11 slots is also the largest count the header cases accept.
  bytes.resize(112, 0x00);
  // Appending the four CRC bytes makes the reply 116 bytes, the length listed for kind 0x8E in the
  // frame decoder cases.
  for (const std::uint8_t b : {0xA9, 0x36, 0xC3, 0x6C}) bytes.push_back(b);  // CRC 0x6CC336A9
  return bytes;
}

TEST(DecodeElectricalBank, ReadsHeaderAndPoints) {
  // Frame is built directly from the bytes, bypassing the stream decoder, so only
  // decodeElectricalBank's own checks apply.
  const ElectricalBank bank = decodeElectricalBank(Frame{bankReply()});
  EXPECT_TRUE(bank.present);
  EXPECT_EQ(bank.bank, 0);
  EXPECT_EQ(bank.variant, 2);
  EXPECT_EQ(bank.mode, 1);
  EXPECT_EQ(bank.gain, 32);
  EXPECT_EQ(bank.tableSequence, 7u);
  EXPECT_EQ(bank.rateMillihertz, 10000u);
  EXPECT_EQ(bank.conditionWord, 1u);
  EXPECT_EQ(bank.reserved, 0u);
  // Each pair is (code, value). Only the first count=3 slots become points, so the zero spare
  // slots do not appear.
  const std::vector<std::pair<std::int32_t, std::int32_t>> points{{-2560000, -100000}, {0, 5}, {2560000, 100010}};
  EXPECT_EQ(bank.points, points);
}

// Flipping any single byte from offset 1 to the end must be reported as a CRC mismatch, a
// runtime_error. This holds even when the flipped byte would also break a header rule, which shows
// the CRC is checked before the header fields.
TEST(DecodeElectricalBank, AnyFlippedByteIsACrcMismatchBeforeHeaderChecks) {
  const Bytes good = bankReply();
  // The kind byte is checked with the length, before the CRC.
  for (std::size_t i = 1; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bytes = good;
    // XOR with 0xFF changes all eight bits. In bytes 112..115 this damages the stored CRC itself,
    // which then disagrees with the computed one.
    bytes[i] ^= 0xFF;
    expectThrowWithText<std::runtime_error>([&] { (void)decodeElectricalBank(Frame{bytes}); },
                                            "Electrical table CRC mismatch");
  }
  Bytes spare = good;
  // Offset 100 lies in slot 9 (bytes 96..103), past the three used points. A mismatch here shows
  // the CRC spans all 112 bytes, not just the counted points.
  spare[100] ^= 0x01;  // unused point slot: still covered
  expectThrowWithText<std::runtime_error>([&] { (void)decodeElectricalBank(Frame{spare}); },
                                          "Electrical table CRC mismatch");
}

// A wrong kind, a 115-byte reply and a 117-byte reply are rejected as invalid_argument shape
// errors before any CRC work.
TEST(DecodeElectricalBank, ShapeErrors) {
  Bytes otherKind = bankReply();
  // 0x8F is also a 116-byte kind in the decoder table, so the length is right and only the kind is
  // wrong here.
  otherKind[0] = 0x8F;
  Bytes shorter = bankReply();
  shorter.pop_back();
  Bytes longer = bankReply();
  longer.push_back(0);
  for (const Bytes& bytes : {otherKind, shorter, longer}) {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeElectricalBank(Frame{bytes}); },
                                               "Unexpected response shape");
  }
}

// Each case writes one byte at offset, reseals the CRC and expects either success or the given
// invalid_argument text.
struct HeaderCase {
  const char* name;
  std::size_t offset;
  std::uint8_t value;
  const char* error;  // nullptr: decodes
};

// Single-byte changes to the valid bank; the CRC is resealed each time.
const HeaderCase kHeaderCases[] = {
    {"BankOne", 1, 1, nullptr},
    {"BankTwo", 1, 2, "Invalid electrical table header"},
    {"PresentTwo", 2, 2, "Invalid electrical table header"},
    {"ElevenPoints", 3, 11, nullptr},
    {"TwelvePoints", 3, 12, "Invalid electrical table header"},
    {"VariantThree", 19, 3, nullptr},
    {"VariantFour", 19, 4, "Invalid electrical table header"},
    {"TwoPoints", 3, 2, nullptr},
    {"OnePoint", 3, 1, "Electrical table presence/count mismatch"},
    {"PresentWithoutPoints", 3, 0, "Electrical table presence/count mismatch"},
    {"AbsentWithPoints", 2, 0, "Electrical table presence/count mismatch"},
};

class BankHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BankHeaders, HeaderAndPresenceChecks) {
  const HeaderCase& c = GetParam();
  Bytes bytes = bankReply();
  // Offsets used by the cases are 1 (bank index, 0 or 1 accepted), 2 (present flag, 0 or 1), 3
  // (point count, up to 11 accepted, and at least 2 when present) and 19 (variant, up to 3).
  bytes[c.offset] = c.value;
  // Resealing happens after the edit. Otherwise the CRC mismatch, a runtime_error, would hide the
  // header error being tested.
  const Frame frame{resealed(bytes)};
  if (c.error == nullptr) {
    EXPECT_NO_THROW((void)decodeElectricalBank(frame));
  } else {
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeElectricalBank(frame); }, c.error);
  }
}

// The case name becomes the parameter suffix of each generated test, so a failure names the case,
// for example TwelvePoints.
INSTANTIATE_TEST_SUITE_P(Table, BankHeaders, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DecodeElectricalBank, EmptyBankHasNoPointsAndNoSequence) {
  // All zero except kind and bank index: not present, count 0, sequence 0, with a CRC resealed
  // over it.
  Bytes empty(116, 0);
  empty[0] = 0x8E;
  empty[1] = 1;
  const ElectricalBank bank = decodeElectricalBank(Frame{resealed(empty)});
  EXPECT_FALSE(bank.present);
  EXPECT_EQ(bank.bank, 1);
  EXPECT_TRUE(bank.points.empty());

  Bytes withSequence = empty;
  // An absent bank with a nonzero table sequence is refused with the presence/count text, just
  // like an absent bank with points.
  withSequence[4] = 3;
  expectThrowWithText<std::invalid_argument>([&] { (void)decodeElectricalBank(Frame{resealed(withSequence)}); },
                                             "Electrical table presence/count mismatch");
  Bytes presentWithoutSequence = bankReply();
  // The converse holds too: a present bank with three points but sequence 0 is refused. Sequence
  // therefore takes part in the presence rule.
  putLe32(presentWithoutSequence, 4, 0);
  expectThrowWithText<std::invalid_argument>(
      [&] { (void)decodeElectricalBank(Frame{resealed(presentWithoutSequence)}); },
      "Electrical table presence/count mismatch");
}

// The bank is built directly rather than decoded, so validateElectricalBanks is tested alone. Mode
// is 1 for bank 0 and 0 for bank 1. Each rate comes from its own bank's list.
ElectricalBank validBank(std::uint8_t index) {
  ElectricalBank bank;
  bank.present = true;
  bank.bank = index;
  bank.mode = index == 0 ? 1 : 0;
  bank.gain = 32;
  bank.tableSequence = 9;
  bank.rateMillihertz = index == 0 ? 10000 : 1200000;
  bank.conditionWord = 1;
  bank.reserved = 0;
  // Codes sit at ±0x7FFFFF00 and values at ±250000000, exactly on the limits the point cases
  // probe. One step past either limit fails, for example 0x7FFFFF01 or 250000001.
  bank.points = {{-0x7FFFFF00, -250000000}, {0, 0}, {0x7FFFFF00, 250000000}};
  return bank;
}

struct PairCase {
  const char* name;
  // Mutates a fresh valid pair, so each case differs from the valid pair only in what it changes.
  std::function<void(std::array<ElectricalBank, 2>&)> change;
  const char* error;  // nullptr: valid
};

const char* const kConditions = "Invalid electrical bank conditions";
const char* const kPoints = "Invalid electrical bank points";

const PairCase kPairCases[] = {
    {"Valid", [](auto&) {}, nullptr},
    {"Bank0AtSixtyHertz", [](auto& b) { b[0].rateMillihertz = 60000; }, kConditions},
    {"Bank1AtFiftyHertz", [](auto& b) { b[1].rateMillihertz = 50000; }, kConditions},
    {"Bank1AtHighestRate", [](auto& b) { b[1].rateMillihertz = 38400000; }, nullptr},
    {"Bank0AtHighestRate", [](auto& b) { b[0].rateMillihertz = 38400000; }, kConditions},
    {"Bank0AtLowestRate", [](auto& b) { b[0].rateMillihertz = 2500; }, nullptr},
    {"Bank0RateNotListed", [](auto& b) { b[0].rateMillihertz = 10001; }, kConditions},
    {"SwappedIndex", [](auto& b) { b[1].bank = 0; }, kConditions},
    {"Bank0Mode0", [](auto& b) { b[0].mode = 0; }, kConditions},
    {"Bank1Mode1", [](auto& b) { b[1].mode = 1; }, kConditions},
    {"Gain31", [](auto& b) { b[1].gain = 31; }, kConditions},
    {"ConditionWord0", [](auto& b) { b[0].conditionWord = 0; }, kConditions},
    {"ReservedSet", [](auto& b) { b[1].reserved = 1; }, kConditions},
    {"OnePoint", [](auto& b) { b[0].points.resize(1); }, kConditions},
    {"TwelvePoints",
     [](auto& b) {
       // Twelve strictly increasing points, so nothing but the count is wrong. A count above 11 is
       // reported with the conditions text, not the points text.
       b[1].points.clear();
       for (int i = 0; i < 12; ++i) b[1].points.emplace_back(i, i);
     },
     kConditions},
    {"ElevenPoints",
     [](auto& b) {
       // Eleven increasing points pass, which places the upper count bound for validation at 11,
       // as in the decoder.
       b[1].points.clear();
       for (int i = 0; i < 11; ++i) b[1].points.emplace_back(i, i);
     },
     nullptr},
    {"VoltageNotIncreasing", [](auto& b) { b[0].points = {{100, -5}, {200, -5}}; }, kPoints},
    {"CodeNotIncreasing", [](auto& b) { b[1].points = {{100, -5}, {100, 5}}; }, kPoints},
    {"CodeAboveLimit", [](auto& b) { b[1].points = {{0, 0}, {0x7FFFFF01, 5}}; }, kPoints},
    {"VoltageAtLimit", [](auto& b) { b[0].points = {{0, -250000000}, {1, 250000000}}; }, nullptr},
    {"VoltageAboveLimit", [](auto& b) { b[0].points = {{0, 0}, {1, 250000001}}; }, kPoints},
    {"VoltageBelowLimit", [](auto& b) { b[0].points = {{0, -250000001}, {1, 0}}; }, kPoints},
    {"FirstPointCheckedToo", [](auto& b) { b[1].points = {{0x7FFFFFFF, 0}, {0x7FFFFFFF, 1}}; }, kPoints},
    // Bank 0 is checked completely before bank 1's conditions.
    {"Bank0PointsBeforeBank1Conditions",
     [](auto& b) {
       // Bank 0's codes fall from 5 to 4 while bank 1's gain is also invalid. The points error
       // wins, so bank 0's points are checked before anything of bank 1.
       b[0].points = {{5, 5}, {4, 6}};
       b[1].gain = 1;
     },
     kPoints},
    {"PresenceAndSequenceNotValidated",
     [](auto& b) {
       // validateElectricalBanks ignores present and tableSequence. Only decodeElectricalBank
       // enforces the presence rules.
       b[0].present = false;
       b[1].tableSequence = 0;
     },
     nullptr},
};

class BankPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(BankPairs, ConditionsThenPoints) {
  // A new pair per case keeps one case's change from leaking into the next.
  std::array<ElectricalBank, 2> banks{validBank(0), validBank(1)};
  GetParam().change(banks);
  if (GetParam().error == nullptr) {
    EXPECT_NO_THROW(validateElectricalBanks(banks));
  } else {
    // Only the text separates a conditions failure from a points failure, since both are
    // invalid_argument.
    expectThrowWithText<std::invalid_argument>([&] { validateElectricalBanks(banks); }, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BankPairs, ::testing::ValuesIn(kPairCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ValidateElectricalBanks, EveryListedRateIsAcceptedForItsBankOnly) {
  // Bank 0 rates run from 2.5 Hz to 50 Hz in millihertz. Bank 1 rates run from 60 Hz to 38.4 kHz.
  // The two lists do not overlap.
  const std::uint32_t bank0[] = {2500, 5000, 10000, 20000, 50000};
  const std::uint32_t bank1[] = {60000, 100000, 400000, 1200000, 2400000, 4800000, 7200000, 14400000, 19200000, 38400000};
  for (const std::uint32_t rate : bank0) {
    std::array<ElectricalBank, 2> banks{validBank(0), validBank(1)};
    banks[0].rateMillihertz = rate;
    EXPECT_NO_THROW(validateElectricalBanks(banks)) << rate;
    // Bank 0 is still valid here, so the throw must come from bank 1 refusing a rate from bank 0's
    // list.
    banks[1].rateMillihertz = rate;
    EXPECT_THROW(validateElectricalBanks(banks), std::invalid_argument) << rate;
  }
  for (const std::uint32_t rate : bank1) {
    std::array<ElectricalBank, 2> banks{validBank(0), validBank(1)};
    banks[1].rateMillihertz = rate;
    EXPECT_NO_THROW(validateElectricalBanks(banks)) << rate;
    // Bank 1 keeps an accepted rate, so this throw comes from bank 0 refusing a rate from bank 1's
    // list.
    banks[0].rateMillihertz = rate;
    EXPECT_THROW(validateElectricalBanks(banks), std::invalid_argument) << rate;
  }
}

}  // namespace
}  // namespace halvik::vx3600
