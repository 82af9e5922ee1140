// Encoders of the frames the instrument sends: the mirror image of the host's
// decoders, used by the emulator to answer requests and to stream samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/portable_image.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu {

using Bytes = std::vector<std::uint8_t>;

// Portable calibration page (kind 0x8F, 116 bytes).
inline constexpr std::size_t kPortablePageIndexOffset = 1;
inline constexpr std::size_t kPortablePagePresentOffset = 2;
inline constexpr std::size_t kPortablePageCommitOffset = 3;
inline constexpr std::size_t kPortablePageSequenceOffset = 4;
inline constexpr std::size_t kPortablePageDataOffset = 8;
inline constexpr std::size_t kPortablePageDataBytes = 96;
inline constexpr std::size_t kPortablePageImageCrcOffset = 104;
inline constexpr std::size_t kPortablePageReservedOffset = 108;
inline constexpr std::size_t kPortablePageCrcOffset = 112;
inline constexpr std::size_t kPortablePages = 3;

// Commit states a portable page reports.
inline constexpr std::uint8_t kPortableCommitIdle = 0;
inline constexpr std::uint8_t kPortableCommitPending = 1;
inline constexpr std::uint8_t kPortableCommitDone = 2;
inline constexpr std::uint8_t kPortableCommitFailed = 3;

// TEDS page reply (kind 0x91, 76 bytes).
inline constexpr std::size_t kTedsPageStatusOffset = 1;
inline constexpr std::size_t kTedsPageSequenceOffset = 2;
inline constexpr std::size_t kTedsPageIndexOffset = 4;
inline constexpr std::size_t kTedsPageSizeOffset = 5;
inline constexpr std::size_t kTedsPageTotalOffset = 6;
inline constexpr std::size_t kTedsPageDataOffset = 12;

// TEDS readout (kind 0x84) header offsets.
inline constexpr std::size_t kTedsFamilyOffset = 2;
inline constexpr std::size_t kTedsTemplateOffset = 3;
inline constexpr std::size_t kTedsManufacturerOffset = 4;
inline constexpr std::size_t kTedsModelOffset = 6;
inline constexpr std::size_t kTedsVersionLetterOffset = 8;
inline constexpr std::size_t kTedsVersionNumberOffset = 9;
inline constexpr std::size_t kTedsAuxFlagOffset = 10;
inline constexpr std::size_t kTedsSerialOffset = 11;
inline constexpr std::size_t kTedsTemplateNameOffset = 14;
inline constexpr std::size_t kTedsTemplateNameWidth = 20;
inline constexpr std::size_t kTedsRomIdOffset = 34;

// Kind 0x81 (accepted) or 0x85 (refused) with the request's opcode and sequence.
Bytes encodeAck(std::uint8_t opcode, std::uint16_t sequence, std::uint8_t errorCode, bool refused);

Bytes encodeStatus(const DeviceStatus& status);

// Text fields longer than their width are cut.
Bytes encodeVersion(const Version& version);

Bytes encodeMeasurementTypes(std::uint16_t sequence, std::uint32_t echo, std::uint8_t current,
                             std::uint16_t mask);

Bytes encodeSensor(const SensorDescriptor& sensor);

// Kind 0x8B when extended (up to 11 points), else 0x87 (up to 10). Points are
// (raw code, load x1000). Throws std::invalid_argument for too many points.
struct StoredTable {
  std::uint8_t state = 0;
  std::uint8_t code = 0;
  std::uint16_t gain = 0;
  bool option = false;
  std::uint32_t rateMillihertz = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> points;
};
Bytes encodeCalibration(const StoredTable& table, bool extended);

// Kind 0x8E with its CRC. Throws std::invalid_argument for more than 11 points.
Bytes encodeElectricalBank(const ElectricalBank& bank);

struct PortablePage {
  std::uint8_t page = 0;
  bool present = false;
  std::uint8_t commitState = 0;
  std::uint32_t sequence = 0;
  std::uint32_t imageCrc = 0;
  std::array<std::uint8_t, kPortablePageDataBytes> data{};
};
Bytes encodePortablePage(const PortablePage& page);

// The basic TEDS fields the instrument decodes from the first 8 memory bytes.
struct BasicTeds {
  std::uint16_t manufacturerId = 0;
  std::uint16_t modelNumber = 0;
  std::uint8_t versionLetter = 0;  // ASCII A to Z, 0 for none
  std::uint8_t versionNumber = 0;
  std::uint32_t serialNumber = 0;
};
BasicTeds decodeBasicTeds(std::span<const std::uint8_t> memory);

struct TedsReadoutReply {
  std::uint8_t status = 0;  // non-zero: 4-byte error frame
  std::uint8_t family = 0;
  std::uint8_t templateId = 0;
  BasicTeds basic;
  bool auxFlag = false;
  std::string templateName;
  std::uint64_t romId = 0;
  std::vector<std::uint8_t> image;  // cut to 64 bytes
};
Bytes encodeTedsReadout(const TedsReadoutReply& reply);

Bytes encodeTedsPage(std::uint8_t status, std::uint16_t sequence, std::uint8_t page,
                     std::span<const std::uint8_t> data, std::uint16_t totalLength);

// A sample frame: 0x8D when `electrical`, else 0x82. Codes beyond the slots of
// the kind are ignored; count is codes.size() (1 to 32, or 1 to 15 for 0x8D).
struct SampleFrameContent {
  bool electrical = false;
  bool alarm = false;
  std::uint16_t sequence = 0;
  std::uint32_t deviceTimeMs = 0;
  std::uint32_t auxWord = 0;
  std::vector<std::int32_t> codes;
  std::vector<std::int32_t> companion;  // nanovolts, same count as codes
  std::uint16_t validMask = 0;
  std::uint8_t bank = 0;
  std::uint32_t electricalSequence = 0;
};
Bytes encodeSampleFrame(const SampleFrameContent& content);

// 1-Wire ROM ID: family code, 48-bit serial and the Dallas CRC-8 in the top byte.
std::uint64_t oneWireRomId(std::uint8_t family, std::uint64_t serial48);

}  // namespace halvik::vx3600::emu
