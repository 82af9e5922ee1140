// Bit-stream access for TEDS images: stream bit k is bit (k mod 8), counted from
// the least significant, of byte (k div 8); a field's least significant bit comes first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvik::vx3600::teds_bits {

inline constexpr std::size_t bitCount(std::span<const std::uint8_t> stream) { return stream.size() * 8; }

// True when `width` bits starting at `bit` lie inside the stream.
inline constexpr bool holds(std::span<const std::uint8_t> stream, std::size_t bit, std::size_t width) {
  const std::size_t total = bitCount(stream);
  return bit <= total && total - bit >= width;
}

// Reads up to 64 bits; the caller checks `holds` first.
inline std::uint64_t readBits(std::span<const std::uint8_t> stream, std::size_t bit, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::size_t at = bit + i;
    const std::uint64_t b = (stream[at / 8] >> (at % 8)) & 1U;
    value |= b << i;
  }
  return value;
}

inline float readFloat(std::span<const std::uint8_t> stream, std::size_t bit) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(readBits(stream, bit, 32)));
}

// Writes the low `width` bits of value; the caller keeps the field inside the stream.
inline void writeBits(std::span<std::uint8_t> stream, std::size_t bit, unsigned width, std::uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const std::size_t at = bit + i;
    const auto mask = static_cast<std::uint8_t>(1U << (at % 8));
    if ((value >> i) & 1U) {
      stream[at / 8] = static_cast<std::uint8_t>(stream[at / 8] | mask);
    } else {
      stream[at / 8] = static_cast<std::uint8_t>(stream[at / 8] & ~mask);
    }
  }
}

inline void writeFloat(std::span<std::uint8_t> stream, std::size_t bit, float value) {
  writeBits(stream, bit, 32, std::bit_cast<std::uint32_t>(value));
}

}  // namespace halvik::vx3600::teds_bits

namespace halvik::vx3600::teds_layout {

// Template 33 (bridge sensor), bit offsets from the start of the template data.
inline constexpr unsigned kBridgeTemplateId = 33;
inline constexpr std::size_t kSelectorBit = 0;
inline constexpr std::size_t kTemplateIdBit = 2;
inline constexpr std::size_t kUnitBit = 10;
inline constexpr std::size_t kMinPhysicalBit = 16;
inline constexpr std::size_t kMaxPhysicalBit = 48;
inline constexpr std::size_t kElectricalSelectorBit = 80;
inline constexpr std::uint64_t kElectricalSelector = 2;
inline constexpr std::size_t kMinElectricalBit = 82;
inline constexpr std::size_t kMaxElectricalBit = 114;
inline constexpr std::size_t kMandatoryBits = 152;
inline constexpr std::size_t kBridgeTypeBit = 146;
inline constexpr std::size_t kImpedanceBit = 148;
inline constexpr std::size_t kResponseTimeBit = 166;
inline constexpr std::size_t kExcitationNominalBit = 172;
inline constexpr std::size_t kExcitationMinBit = 181;
inline constexpr std::size_t kExcitationMaxBit = 190;
inline constexpr std::size_t kPhysicalBlockMinBits = 200;
inline constexpr std::size_t kCalibrationBlockBit = 199;  // Y when the physical block is present
inline constexpr std::size_t kCalibrationBlockBits = 54;
inline constexpr std::size_t kInitialsOffset = 16;  // from Y
inline constexpr std::size_t kPeriodOffset = 31;
inline constexpr std::size_t kMeasurementIdOffset = 43;
inline constexpr std::uint64_t kTextSelector = 3;
inline constexpr unsigned kTextCharBits = 7;

inline constexpr unsigned kImpedanceWidth = 18;
inline constexpr unsigned kResponseTimeWidth = 6;
inline constexpr unsigned kExcitationWidth = 9;
inline constexpr unsigned kInitialWidth = 5;
inline constexpr unsigned kPeriodWidth = 12;
inline constexpr unsigned kMeasurementIdWidth = 11;

// Scaled physical codes: value = code * step + offset; response time = base * growth^code.
inline constexpr double kCodeStep = 0.1;
inline constexpr double kCodeOffset = 0.1;
inline constexpr double kResponseTimeBase = 0.000001;
inline constexpr double kResponseTimeGrowth = 1.3;
inline constexpr double kLnResponseTimeGrowth = 0.26236426446749106;

// Memory pages of the paged image form.
inline constexpr std::size_t kPageBytes = 32;
inline constexpr std::size_t kBasicTedsBytes = 8;
inline constexpr std::size_t kPage0TemplateStart = 9;

// Rated output bounds, mV/V.
inline constexpr double kMinSensitivity = 0.000001;
inline constexpr double kMaxSensitivity = 1000.0;

}  // namespace halvik::vx3600::teds_layout
