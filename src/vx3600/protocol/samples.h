// Sample frames (kinds 0x82 and 0x8D) and frame sequence tracking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vx3600/protocol/frame.h"

namespace halvik::vx3600 {

// Layout of a 140-byte sample frame.
inline constexpr std::size_t kSampleHeaderOffset = 1;  // bits 1-7 count (0 = 32), bit 0 alarm
inline constexpr std::uint8_t kSampleAlarmBit = 0x01;
inline constexpr std::size_t kSampleSequenceOffset = 2;
inline constexpr std::size_t kSampleDeviceTimeOffset = 4;
inline constexpr std::size_t kSampleAuxOffset = 8;
inline constexpr std::size_t kSampleCodesOffset = 12;
inline constexpr std::size_t kSampleMaxCodes = 32;
inline constexpr std::size_t kElectricalMaxCodes = 15;
inline constexpr std::size_t kElectricalCompanionOffset = 72;
inline constexpr std::size_t kElectricalMaskOffset = 132;
inline constexpr std::size_t kElectricalBankIndexOffset = 134;
inline constexpr std::size_t kElectricalHeaderVersionOffset = 135;
inline constexpr std::uint8_t kElectricalHeaderVersion = 1;
inline constexpr std::size_t kElectricalSequenceOffset = 136;

// One decoded sample frame; a fixed-size value so that decoding never allocates.
struct SampleFrame {
  std::uint16_t sequence = 0;
  std::uint32_t deviceTimeMs = 0;
  std::uint32_t auxWord = 0;
  std::uint8_t header = 0;
  std::array<std::int32_t, kSampleMaxCodes> codes{};
  std::uint8_t count = 0;
  bool electrical = false;
  std::array<std::int32_t, kElectricalMaxCodes> companion{};  // nanovolts
  std::uint16_t validMask = 0;
  std::uint32_t electricalSequence = 0;

  bool alarm() const { return (header & kSampleAlarmBit) != 0; }
};

SampleFrame decodeSamples(const Frame& frame);

// Detects duplicate, reversed and lost sample frames by their 16-bit sequence.
struct SequenceTracker {
  std::uint16_t last = 0;
  bool seen = false;

  // Returns the number of frames lost before this one (0 to 32767). Throws
  // std::runtime_error for a duplicate or reversed sequence, leaving the
  // tracker unchanged.
  std::uint32_t observe(std::uint16_t sequence);
};

}  // namespace halvik::vx3600
