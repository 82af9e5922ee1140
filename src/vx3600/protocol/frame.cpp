/*
 * Builds host request blocks, cuts the instrument's byte stream into frames, and decodes
 * acknowledgement and status frames. FrameDecoder::feed appends each chunk to pending and asks
 * sizeFrame for the length of the frame at the front. It copies out each complete frame and keeps
 * any incomplete tail for the next call. The length comes from the kind byte, except for kind
 * 0x84, whose length is read from its own header. Any error while cutting clears pending and
 * rethrows, so the next feed starts from fresh bytes.
 */
#include "vx3600/protocol/frame.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "vx3600/protocol/bytes.h"

namespace halvik::vx3600 {

RequestBlock command(std::uint8_t opcode, std::uint16_t sequence, std::uint32_t p1, std::uint32_t p2,
                     std::uint32_t p3) {
  // Value-initialised, so byte 1 and any unwritten bytes are zero. The opcode sits at 0, the
  // sequence at 2 to 3, and the parameters at 4, 8 and 12.
  RequestBlock block{};
  block[kRequestOpcodeOffset] = opcode;
  writeU16(block, kRequestSequenceOffset, sequence);
  writeU32(block, kRequestP1Offset, p1);
  writeU32(block, kRequestP2Offset, p2);
  writeU32(block, kRequestP3Offset, p3);
  return block;
}

namespace {

// Result of sizing the frame at the front of a byte range.
struct Sizing {
  std::size_t length = 0;  // 0: wait for more bytes
  const char* error = nullptr;
};

// The caller only calls this while bytes remain, so rest[0] always exists.
Sizing sizeFrame(std::span<const std::uint8_t> rest) {
  const std::uint8_t kind = rest[0];
  if (kind == kKindTeds) {
    // Byte 1 is needed to tell an error frame from a full one, so nothing is sized before it
    // arrives.
    if (rest.size() <= kTedsErrorFlagOffset) return {};
    if (rest[kTedsErrorFlagOffset] != 0) return {kTedsErrorLength, nullptr};
    // The whole 44-byte header must be present before the u16 payload length at offset 42 can be
    // read.
    if (rest.size() < kTedsHeaderLength) return {};
    const std::size_t payload = readU16(rest, kTedsPayloadLengthOffset);
    // This bounds a TEDS frame to 108 bytes: payload 64 gives 108 and is accepted, while 65 is an
    // error.
    if (payload > kTedsMaxPayload) return {0, "TEDS length exceeds firmware limit"};
    return {kTedsHeaderLength + payload, nullptr};
  }
  const std::size_t length = fixedFrameLength(kind);
  // With an unknown kind there is no way to find where the next frame starts, so cutting cannot
  // continue.
  if (length == 0) return {0, "Unknown VX3600 frame; stream alignment lost"};
  return {length, nullptr};
}

}  // namespace

std::vector<Frame> FrameDecoder::feed(std::span<const std::uint8_t> chunk) {
  // The size check comes before the insert, so pending is untouched when this throws.
  if (chunk.size() > kMaxChunkBytes) throw std::invalid_argument("Input chunk exceeds decoder bound");
  pending.insert(pending.end(), chunk.begin(), chunk.end());

  std::vector<Frame> frames;
  std::size_t position = 0;
  try {
    // The span is taken after the insert, and pending is not modified inside the loop, so the span
    // stays valid.
    const std::span<const std::uint8_t> all(pending);
    while (position < all.size()) {
      const auto rest = all.subspan(position);
      const Sizing sizing = sizeFrame(rest);
      if (sizing.error != nullptr) throw std::runtime_error(sizing.error);
      // A zero or too-short length leaves the remaining bytes for the next feed.
      if (sizing.length == 0 || rest.size() < sizing.length) break;
      frames.push_back(Frame{std::vector<std::uint8_t>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(sizing.length))});
      position += sizing.length;
    }
  } catch (...) {
    // Alignment is lost (or memory ran out): restart from the next chunk.
    pending.clear();
    // Clearing alone keeps the capacity, so shrink_to_fit is what releases the buffer's memory.
    pending.shrink_to_fit();
    throw;
  }
  // Only consumed bytes are removed. For example, 150 pending bytes starting with one 140-byte
  // sample frame leave 10 bytes behind.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(position));
  return frames;
}

Acknowledgement decodeAcknowledgement(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  // Acknowledgement and refusal share the same 8-byte layout, so one decoder serves both.
  if (bytes.size() != kAckLength || (bytes[0] != kKindAck && bytes[0] != kKindRefusal)) {
    throw std::invalid_argument("Unexpected response shape");
  }
  Acknowledgement ack;
  ack.kind = bytes[0];
  ack.opcode = bytes[kAckOpcodeOffset];
  ack.errorCode = bytes[kAckErrorOffset];
  // The sequence is read from bytes 4 to 5, and byte 3 is not read.
  ack.sequence = readU16(bytes, kAckSequenceOffset);
  return ack;
}

DeviceStatus decodeStatus(const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  if (bytes.size() != kStatusLength || bytes[0] != kKindStatus) {
    throw std::invalid_argument("Unexpected response shape");
  }
  DeviceStatus status;
  // Any non-zero flag byte counts as true.
  status.acquiring = bytes[kStatusAcquiringOffset] != 0;
  status.adcReady = bytes[kStatusAdcReadyOffset] != 0;
  status.excitationOn = bytes[kStatusExcitationOffset] != 0;
  status.ratiometric = bytes[kStatusRatiometricOffset] != 0;
  // The gain sits at odd offset 9, and readU16 assembles it byte by byte, so alignment does not
  // matter.
  status.gain = readU16(bytes, kStatusGainOffset);
  status.rateMillihertz = readU32(bytes, kStatusRateOffset);
  status.reservedByte = bytes[kStatusReservedOffset];
  status.tedsPresent = bytes[kStatusTedsPresentOffset] != 0;
  return status;
}

}  // namespace halvik::vx3600
