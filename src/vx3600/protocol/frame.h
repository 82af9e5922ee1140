// Framing layer: request blocks, frame kinds and lengths, the stream decoder,
// acknowledgements and the status reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik::vx3600 {

// Frame kinds, instrument to host. The kind byte fixes the frame length.
inline constexpr std::uint8_t kKindAck = 0x81;
inline constexpr std::uint8_t kKindSamples = 0x82;
inline constexpr std::uint8_t kKindStatus = 0x83;
inline constexpr std::uint8_t kKindTeds = 0x84;
inline constexpr std::uint8_t kKindRefusal = 0x85;
inline constexpr std::uint8_t kKindVersion = 0x86;
inline constexpr std::uint8_t kKindCalibration = 0x87;
inline constexpr std::uint8_t kKindReserved88 = 0x88;  // framed, never consumed
inline constexpr std::uint8_t kKindSensor = 0x89;
inline constexpr std::uint8_t kKindCalibrationExtended = 0x8B;
inline constexpr std::uint8_t kKindElectricalSamples = 0x8D;
inline constexpr std::uint8_t kKindElectricalBank = 0x8E;
inline constexpr std::uint8_t kKindPortablePage = 0x8F;
inline constexpr std::uint8_t kKindMeasurementTypes = 0x90;
inline constexpr std::uint8_t kKindTedsPage = 0x91;

// Frame lengths in bytes.
inline constexpr std::size_t kAckLength = 8;
inline constexpr std::size_t kSampleFrameLength = 140;
inline constexpr std::size_t kStatusLength = 32;
inline constexpr std::size_t kVersionLength = 96;
inline constexpr std::size_t kCalibrationLength = 96;
inline constexpr std::size_t kReserved88Length = 16;
inline constexpr std::size_t kSensorLength = 16;
inline constexpr std::size_t kCalibrationExtendedLength = 104;
inline constexpr std::size_t kElectricalBankLength = 116;
inline constexpr std::size_t kPortablePageLength = 116;
inline constexpr std::size_t kMeasurementTypesLength = 16;
inline constexpr std::size_t kTedsPageLength = 76;

// Kind 0x84: byte 1 non-zero means a 4-byte error frame; otherwise the u16 at
// offset 42 is the payload length n and the frame is 44 + n bytes.
inline constexpr std::size_t kTedsErrorLength = 4;
inline constexpr std::size_t kTedsErrorFlagOffset = 1;
inline constexpr std::size_t kTedsPayloadLengthOffset = 42;
inline constexpr std::size_t kTedsHeaderLength = 44;
inline constexpr std::size_t kTedsMaxPayload = 64;
inline constexpr std::size_t kTedsMaxLength = kTedsHeaderLength + kTedsMaxPayload;

// Length of a frame of fixed length; 0 for kind 0x84 (variable) and unknown kinds.
constexpr std::size_t fixedFrameLength(std::uint8_t kind) {
  switch (kind) {
    case kKindAck: return kAckLength;
    case kKindSamples: return kSampleFrameLength;
    case kKindStatus: return kStatusLength;
    case kKindRefusal: return kAckLength;
    case kKindVersion: return kVersionLength;
    case kKindCalibration: return kCalibrationLength;
    case kKindReserved88: return kReserved88Length;
    case kKindSensor: return kSensorLength;
    case kKindCalibrationExtended: return kCalibrationExtendedLength;
    case kKindElectricalSamples: return kSampleFrameLength;
    case kKindElectricalBank: return kElectricalBankLength;
    case kKindPortablePage: return kPortablePageLength;
    case kKindMeasurementTypes: return kMeasurementTypesLength;
    case kKindTedsPage: return kTedsPageLength;
    default: return 0;
  }
}

constexpr bool isKnownKind(std::uint8_t kind) { return kind == kKindTeds || fixedFrameLength(kind) != 0; }

// Request block, host to instrument.
inline constexpr std::size_t kRequestLength = 16;
inline constexpr std::size_t kRequestOpcodeOffset = 0;
inline constexpr std::size_t kRequestSequenceOffset = 2;
inline constexpr std::size_t kRequestP1Offset = 4;
inline constexpr std::size_t kRequestP2Offset = 8;
inline constexpr std::size_t kRequestP3Offset = 12;
using RequestBlock = std::array<std::uint8_t, kRequestLength>;

// Acknowledgement layout (kinds 0x81 and 0x85).
inline constexpr std::size_t kAckOpcodeOffset = 1;
inline constexpr std::size_t kAckErrorOffset = 2;
inline constexpr std::size_t kAckSequenceOffset = 4;

// Status reply layout (kind 0x83).
inline constexpr std::size_t kStatusAcquiringOffset = 2;
inline constexpr std::size_t kStatusAdcReadyOffset = 3;
inline constexpr std::size_t kStatusTedsPresentOffset = 4;
inline constexpr std::size_t kStatusExcitationOffset = 7;
inline constexpr std::size_t kStatusReservedOffset = 8;
inline constexpr std::size_t kStatusGainOffset = 9;  // unaligned on purpose
inline constexpr std::size_t kStatusRatiometricOffset = 11;
inline constexpr std::size_t kStatusRateOffset = 12;

// Largest chunk a single feed accepts.
inline constexpr std::size_t kMaxChunkBytes = 1048576;

// One received frame: exactly its bytes, kind byte first.
struct Frame {
  std::vector<std::uint8_t> bytes;
};

// Builds the 16-byte request block. Never fails.
RequestBlock command(std::uint8_t opcode, std::uint16_t sequence, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                     std::uint32_t p3 = 0);

// Cuts a received byte stream into frames. One thread at a time.
struct FrameDecoder {
  // Bytes received but not yet cut; at most one incomplete frame after a
  // successful feed. The driver clears it when it discards its receive queue.
  std::vector<std::uint8_t> pending;

  // Appends the chunk and returns every complete frame, in arrival order.
  // Throws std::invalid_argument for a chunk over kMaxChunkBytes (pending kept)
  // and std::runtime_error when alignment is lost (pending cleared).
  std::vector<Frame> feed(std::span<const std::uint8_t> chunk);
};

// Decoded acknowledgement (kinds 0x81 and 0x85).
struct Acknowledgement {
  std::uint8_t kind = 0;
  std::uint8_t opcode = 0;
  std::uint8_t errorCode = 0;
  std::uint16_t sequence = 0;

  // Refused when the kind is 0x85 or the error code is non-zero.
  bool refused() const { return kind == kKindRefusal || errorCode != 0; }
};

// Throws std::invalid_argument "Unexpected response shape" unless the frame is
// 8 bytes of kind 0x81 or 0x85.
Acknowledgement decodeAcknowledgement(const Frame& frame);

struct DeviceStatus {
  bool acquiring = false;
  bool adcReady = false;
  bool excitationOn = false;
  bool ratiometric = false;
  std::uint16_t gain = 0;
  std::uint32_t rateMillihertz = 0;
  std::uint8_t reservedByte = 0;
  bool tedsPresent = false;
};

// Throws std::invalid_argument "Unexpected response shape" unless the frame is
// 32 bytes of kind 0x83.
DeviceStatus decodeStatus(const Frame& frame);

}  // namespace halvik::vx3600
