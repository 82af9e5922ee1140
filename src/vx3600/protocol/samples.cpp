/*
 * Decodes 140-byte sample frames of the plain and electrical kinds into a fixed-size SampleFrame,
 * and tracks their 16-bit sequence. decodeSamples checks the header count, and for electrical
 * frames also the bank index, header version and validity mask, before copying codes.
 * SequenceTracker::observe is called once per frame in arrival order and keeps only the previous
 * sequence.
 */
#include "vx3600/protocol/samples.h"

#include <span>
#include <stdexcept>

#include "vx3600/protocol/bytes.h"

namespace halvik::vx3600 {

SampleFrame decodeSamples(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  if (bytes.size() != kSampleFrameLength || (bytes[0] != kKindSamples && bytes[0] != kKindElectricalSamples)) {
    throw std::invalid_argument("Unexpected response shape");
  }
  const bool electrical = bytes[0] == kKindElectricalSamples;
  const std::uint8_t header = bytes[kSampleHeaderOffset];
  // Bits 1-7 carry the count. For example, header 0x0B announces 5 samples with the alarm bit set.
  const unsigned announced = header >> 1;
  const unsigned count = announced == 0 ? kSampleMaxCodes : announced;
  // announced can reach 127, so announced counts 33 to 127 are refused here.
  if (count > kSampleMaxCodes) throw std::invalid_argument("Invalid VX3600 sample count");
  if (electrical && (count > kElectricalMaxCodes || bytes[kElectricalBankIndexOffset] > 1 ||
                     bytes[kElectricalHeaderVersionOffset] != kElectricalHeaderVersion)) {
    throw std::invalid_argument("Invalid electrical sample header");
  }

  SampleFrame out;
  out.sequence = readU16(bytes, kSampleSequenceOffset);
  out.deviceTimeMs = readU32(bytes, kSampleDeviceTimeOffset);
  out.auxWord = readU32(bytes, kSampleAuxOffset);
  out.header = header;
  out.count = static_cast<std::uint8_t>(count);
  out.electrical = electrical;
  if (!electrical) {
    // Every slot is copied; only the first count are meaningful.
    for (std::size_t i = 0; i < kSampleMaxCodes; ++i) out.codes[i] = readI32(bytes, kSampleCodesOffset + 4 * i);
    return out;
  }

  out.validMask = readU16(bytes, kElectricalMaskOffset);
  const std::uint32_t tableSequence = readU32(bytes, kElectricalSequenceOffset);
  // Mask bits at or above count must be clear; count 3 allows masks up to 0x0007. A nonzero mask
  // also needs a nonzero table sequence.
  if ((out.validMask >> count) != 0 || (out.validMask != 0 && tableSequence == 0)) {
    throw std::invalid_argument("Invalid electrical validity mask/sequence");
  }
  out.electricalSequence = tableSequence;
  for (std::size_t i = 0; i < count; ++i) {
    out.codes[i] = readI32(bytes, kSampleCodesOffset + 4 * i);
    out.companion[i] = readI32(bytes, kElectricalCompanionOffset + 4 * i);
  }
  return out;
}

std::uint32_t SequenceTracker::observe(std::uint16_t sequence) {
  std::uint32_t lost = 0;
  if (seen) {
    // The 16-bit subtraction handles wrap-around. For example, last 65535 and sequence 2 give step
    // 3, so 2 frames were lost.
    const auto step = static_cast<std::uint16_t>(sequence - last);
    // A step above half the range counts as reversed. Throwing before the update leaves the
    // tracker unchanged.
    if (step == 0 || step > 32768) throw std::runtime_error("Duplicate or reversed sample frame sequence");
    lost = step - 1u;
  }
  last = sequence;
  seen = true;
  return lost;
}

}  // namespace halvik::vx3600
