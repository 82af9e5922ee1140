/*
 * Decodes a 116-byte electrical calibration bank reply into an ElectricalBank, and checks that a
 * pair of decoded banks meets the instrument's fixed conditions. decodeElectricalBank checks, in
 * order, the shape, the CRC, the header ranges and whether presence agrees with the count, and
 * only then reads the points. validateElectricalBanks is a second, stricter pass over both banks.
 * It checks mode, gain, condition word, reserved word, rate and point ordering, which decoding
 * leaves unchecked. Both functions report failure only by throwing.
 */
#include "vx3600/protocol/electrical_bank.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"

namespace halvik::vx3600 {

ElectricalBank decodeElectricalBank(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  if (bytes.size() != kElectricalBankLength || bytes[0] != kKindElectricalBank) {
    throw std::invalid_argument("Unexpected response shape");
  }
  // The CRC is compared before any header field is read, so a corrupted header surfaces as
  // runtime_error rather than as an invalid_argument about its contents.
  if (portableCrc(bytes.first(kBankCrcOffset)) != readU32(bytes, kBankCrcOffset)) {
    throw std::runtime_error("Electrical table CRC mismatch");
  }
  const std::uint8_t index = bytes[kBankIndexOffset];
  const std::uint8_t present = bytes[kBankPresentOffset];
  const std::size_t count = bytes[kBankCountOffset];
  const std::uint8_t variant = bytes[kBankVariantOffset];
  // The limit of 11 points keeps the point loop inside the frame: 24 + 8 * 11 = 112, which is
  // exactly the CRC offset.
  if (index >= kBankCount || present > 1 || count > kBankMaxPoints || variant >= kBankVariantLimit) {
    throw std::invalid_argument("Invalid electrical table header");
  }

  ElectricalBank bank;
  bank.present = present == 1;
  bank.bank = index;
  bank.variant = variant;
  bank.mode = bytes[kBankModeOffset];
  bank.gain = readU16(bytes, kBankGainOffset);
  bank.tableSequence = readU32(bytes, kBankSequenceOffset);
  bank.rateMillihertz = readU32(bytes, kBankRateOffset);
  bank.conditionWord = readU32(bytes, kBankConditionOffset);
  bank.reserved = readU32(bytes, kBankReservedOffset);

  // A present bank needs a non-zero sequence and at least 2 points. An absent bank must have
  // sequence 0 and no points, so an absent bank decodes with an empty point list.
  const bool consistent = bank.present ? (bank.tableSequence != 0 && count >= kBankMinPoints)
                                       : (bank.tableSequence == 0 && count == 0);
  if (!consistent) throw std::invalid_argument("Electrical table presence/count mismatch");

  bank.points.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    // Point j starts at 24 + 8j, with its code at that offset and its nanovolts 4 bytes later. For
    // example, j = 2 reads the code at 40 and the voltage at 44.
    const std::size_t at = kBankPointsOffset + kBankPointStride * j;
    bank.points.emplace_back(readI32(bytes, at), readI32(bytes, at + 4));
  }
  return bank;
}

namespace {

// A bank is taken at one of the instrument's rates, and at a rate that bank serves.
bool acceptedRate(std::size_t position, std::uint32_t rate) {
  // A supported rate is still rejected if electricalBankFor maps it to the other bank position.
  return isSupportedRate(rate) && electricalBankFor(rate) == position;
}

}  // namespace

void validateElectricalBanks(const std::array<ElectricalBank, kBankCount>& banks) {
  for (std::size_t k = 0; k < kBankCount; ++k) {
    const ElectricalBank& bank = banks[k];
    // Bank 0 must be mode 1 and bank 1 mode 0. The bank index must also equal the array position.
    const std::uint8_t expectedMode = k == 0 ? 1 : 0;
    if (bank.bank != k || bank.mode != expectedMode || bank.gain != kBankGain ||
        bank.conditionWord != kBankConditionWord || bank.reserved != 0 || bank.points.size() < kBankMinPoints ||
        bank.points.size() > kBankMaxPoints || !acceptedRate(k, bank.rateMillihertz)) {
      throw std::invalid_argument("Invalid electrical bank conditions");
    }
    for (std::size_t j = 0; j < bank.points.size(); ++j) {
      const auto [code, nanovolts] = bank.points[j];
      // Codes have only an upper bound here, while voltages must lie within plus or minus
      // 250,000,000 nV.
      bool ok = code <= kBankMaxCode && nanovolts >= -kBankVoltageLimitNv && nanovolts <= kBankVoltageLimitNv;
      // Both columns must strictly increase, so two neighbouring points with an equal code or an
      // equal voltage are rejected.
      if (j > 0) ok = ok && code > bank.points[j - 1].first && nanovolts > bank.points[j - 1].second;
      if (!ok) throw std::invalid_argument("Invalid electrical bank points");
    }
  }
}

}  // namespace halvik::vx3600
