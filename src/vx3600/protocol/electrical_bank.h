// Electrical calibration banks (kind 0x8E): converter code to input voltage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600 {

// Layout of a 116-byte bank reply.
inline constexpr std::size_t kBankIndexOffset = 1;
inline constexpr std::size_t kBankPresentOffset = 2;
inline constexpr std::size_t kBankCountOffset = 3;
inline constexpr std::size_t kBankSequenceOffset = 4;
inline constexpr std::size_t kBankRateOffset = 8;
inline constexpr std::size_t kBankConditionOffset = 12;
inline constexpr std::size_t kBankGainOffset = 16;
inline constexpr std::size_t kBankModeOffset = 18;
inline constexpr std::size_t kBankVariantOffset = 19;
inline constexpr std::size_t kBankReservedOffset = 20;
inline constexpr std::size_t kBankPointsOffset = 24;
inline constexpr std::size_t kBankPointStride = 8;  // i32 code, i32 nanovolts
inline constexpr std::size_t kBankCrcOffset = 112;  // CRC-32 of bytes 0 to 111
inline constexpr std::size_t kBankCount = 2;
inline constexpr std::size_t kBankMaxPoints = 11;
inline constexpr std::size_t kBankMinPoints = 2;
inline constexpr std::uint8_t kBankVariantLimit = 4;  // variants 0 to 3

// What a valid pair of banks must hold.
inline constexpr std::uint16_t kBankGain = 32;
inline constexpr std::uint32_t kBankConditionWord = 1;
inline constexpr std::int32_t kBankMaxCode = kConverterCodeMax * kElectricalCodeScale;
inline constexpr std::int32_t kBankVoltageLimitNv = 250000000;

struct ElectricalBank {
  bool present = false;
  std::uint8_t bank = 0;
  std::uint8_t variant = 0;
  std::uint8_t mode = 0;
  std::uint16_t gain = 0;
  std::uint32_t tableSequence = 0;
  std::uint32_t rateMillihertz = 0;
  std::uint32_t conditionWord = 0;
  std::uint32_t reserved = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> points;  // code, nanovolts
};

// Checks the CRC before anything else: a damaged reply is a runtime_error.
ElectricalBank decodeElectricalBank(const Frame& frame);

// Validates bank 0 completely, then bank 1; throws std::invalid_argument on the
// first violation.
void validateElectricalBanks(const std::array<ElectricalBank, kBankCount>& banks);

}  // namespace halvik::vx3600
