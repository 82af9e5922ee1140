/*
 * Encodes each reply the emulated instrument sends as a byte frame. Each encoder allocates a
 * zero-filled buffer of the reply's length, puts its kind byte at offset 0, then writes fields at
 * named offsets, so any field it skips reads as zero. Only the TEDS readout varies in length. The
 * electrical bank and portable page frames end with a portableCrc over every byte before the CRC
 * field. Apart from the encoders, the file decodes the basic TEDS fields from memory and builds a
 * 1-Wire ROM id. No state is kept between calls.
 */
#include "vx3600/emulator/replies.h"

#include <algorithm>
#include <stdexcept>

#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/teds_bits.h"

namespace halvik::vx3600::emu {
namespace {

// Copies at most width characters and adds no terminator. A shorter text leaves the rest of the
// zeroed field as zeros, and a longer one is cut: width 8 with "ABCDEFGHIJ" writes "ABCDEFGH".
void putText(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t width, const std::string& text) {
  const std::size_t n = std::min(width, text.size());
  std::copy_n(text.begin(), n, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::uint8_t flag(bool value) { return value ? 1 : 0; }

}  // namespace

// An acknowledgement and a refusal share one layout and differ only in the kind byte.
Bytes encodeAck(std::uint8_t opcode, std::uint16_t sequence, std::uint8_t errorCode, bool refused) {
  Bytes out(kAckLength, 0);
  out[0] = refused ? kKindRefusal : kKindAck;
  out[kAckOpcodeOffset] = opcode;
  out[kAckErrorOffset] = errorCode;
  writeU16(out, kAckSequenceOffset, sequence);
  return out;
}

Bytes encodeStatus(const DeviceStatus& status) {
  Bytes out(kStatusLength, 0);
  out[0] = kKindStatus;
  out[kStatusAcquiringOffset] = flag(status.acquiring);
  out[kStatusAdcReadyOffset] = flag(status.adcReady);
  out[kStatusTedsPresentOffset] = flag(status.tedsPresent);
  out[kStatusExcitationOffset] = flag(status.excitationOn);
  out[kStatusReservedOffset] = status.reservedByte;
  writeU16(out, kStatusGainOffset, status.gain);
  out[kStatusRatiometricOffset] = flag(status.ratiometric);
  writeU32(out, kStatusRateOffset, status.rateMillihertz);
  return out;
}

Bytes encodeVersion(const Version& version) {
  Bytes out(kVersionLength, 0);
  out[0] = kKindVersion;
  out[kVersionMajorOffset] = version.major;
  out[kVersionMinorOffset] = version.minor;
  out[kVersionPatchOffset] = version.patch;
  putText(out, kVersionTextOffset, kVersionTextWidth, version.text);
  out[kVersionSpareOffset] = version.spare;
  out[kVersionMeasurementProtocolOffset] = version.measurementProtocol;
  putText(out, kVersionModelOffset, kVersionModelWidth, version.model);
  putText(out, kVersionVendorOffset, kVersionVendorWidth, version.vendor);
  putText(out, kVersionSerialOffset, kVersionSerialWidth, version.deviceSerial);
  return out;
}

Bytes encodeMeasurementTypes(std::uint16_t sequence, std::uint32_t echo, std::uint8_t current,
                             std::uint16_t mask) {
  Bytes out(kMeasurementTypesLength, 0);
  out[0] = kKindMeasurementTypes;
  out[kMeasurementFormatOffset] = kMeasurementFormat;
  writeU16(out, kMeasurementSequenceOffset, sequence);
  writeU32(out, kMeasurementEchoOffset, echo);
  out[kMeasurementCurrentOffset] = current;
  writeU16(out, kMeasurementMaskOffset, mask);
  return out;
}

Bytes encodeSensor(const SensorDescriptor& sensor) {
  Bytes out(kSensorLength, 0);
  out[0] = kKindSensor;
  out[kSensorConfiguredOffset] = flag(sensor.configured);
  out[kSensorUnitOffset] = sensor.unit;
  out[kSensorTypeOffset] = sensor.sensorType;
  writeU32(out, kSensorSerialOffset, sensor.serialNumber);
  writeI32(out, kSensorSensitivityOffset, sensor.sensitivityE6);
  // The range goes out as 24 bits, the low 16 bits then the high 8, and any bits above 24 are
  // dropped. For example, 70000 (0x011170) writes 0x1170 and then 0x01.
  writeU16(out, kSensorRangeLowOffset, static_cast<std::uint16_t>(sensor.rangeE3 & 0xFFFF));
  out[kSensorRangeHighOffset] = static_cast<std::uint8_t>((sensor.rangeE3 >> 16) & 0xFF);
  return out;
}

// extended selects both the longer frame with its own kind and the larger point limit; a table
// with more points than that limit throws. Each point is a code then a load, as two signed 32-bit
// values, at a fixed stride from the points offset.
Bytes encodeCalibration(const StoredTable& table, bool extended) {
  const std::size_t maxPoints = extended ? kCalibrationExtendedMaxPoints : kCalibrationMaxPoints;
  if (table.points.size() > maxPoints) throw std::invalid_argument("Too many calibration points for the reply");
  Bytes out(extended ? kCalibrationExtendedLength : kCalibrationLength, 0);
  out[0] = extended ? kKindCalibrationExtended : kKindCalibration;
  out[kCalibrationStateOffset] = table.state;
  out[kCalibrationCodeOffset] = table.code;
  out[kCalibrationCountOffset] = static_cast<std::uint8_t>(table.points.size());
  writeU16(out, kCalibrationGainOffset, table.gain);
  out[kCalibrationOptionOffset] = flag(table.option);
  writeU32(out, kCalibrationRateOffset, table.rateMillihertz);
  for (std::size_t i = 0; i < table.points.size(); ++i) {
    const std::size_t at = kCalibrationPointsOffset + kCalibrationPointStride * i;
    writeI32(out, at, table.points[i].first);
    writeI32(out, at + 4, table.points[i].second);
  }
  return out;
}

Bytes encodeElectricalBank(const ElectricalBank& bank) {
  if (bank.points.size() > kBankMaxPoints) throw std::invalid_argument("Too many electrical bank points");
  Bytes out(kElectricalBankLength, 0);
  out[0] = kKindElectricalBank;
  out[kBankIndexOffset] = bank.bank;
  out[kBankPresentOffset] = flag(bank.present);
  out[kBankCountOffset] = static_cast<std::uint8_t>(bank.points.size());
  writeU32(out, kBankSequenceOffset, bank.tableSequence);
  writeU32(out, kBankRateOffset, bank.rateMillihertz);
  writeU32(out, kBankConditionOffset, bank.conditionWord);
  writeU16(out, kBankGainOffset, bank.gain);
  out[kBankModeOffset] = bank.mode;
  out[kBankVariantOffset] = bank.variant;
  writeU32(out, kBankReservedOffset, bank.reserved);
  for (std::size_t j = 0; j < bank.points.size(); ++j) {
    const std::size_t at = kBankPointsOffset + kBankPointStride * j;
    writeI32(out, at, bank.points[j].first);
    writeI32(out, at + 4, bank.points[j].second);
  }
  // The CRC covers every byte before its own offset, so it is computed only after all the other
  // fields are written.
  writeU32(out, kBankCrcOffset, portableCrc(std::span<const std::uint8_t>(out).first(kBankCrcOffset)));
  return out;
}

Bytes encodePortablePage(const PortablePage& page) {
  Bytes out(kPortablePageLength, 0);
  out[0] = kKindPortablePage;
  out[kPortablePageIndexOffset] = page.page;
  out[kPortablePagePresentOffset] = flag(page.present);
  out[kPortablePageCommitOffset] = page.commitState;
  writeU32(out, kPortablePageSequenceOffset, page.sequence);
  // The page data goes in unchanged at its offset, and the reserved word is written as zero.
  std::copy(page.data.begin(), page.data.end(), out.begin() + kPortablePageDataOffset);
  writeU32(out, kPortablePageImageCrcOffset, page.imageCrc);
  writeU32(out, kPortablePageReservedOffset, 0);
  writeU32(out, kPortablePageCrcOffset,
           portableCrc(std::span<const std::uint8_t>(out).first(kPortablePageCrcOffset)));
  return out;
}

// Reads the 64-bit basic TEDS as bit fields: manufacturer from bit 0 (14 bits), model from bit 14
// (15 bits), version letter from bit 29 (5 bits), version number from bit 34 (6 bits) and serial
// from bit 40 (24 bits). Memory shorter than the basic TEDS returns a default BasicTeds.
BasicTeds decodeBasicTeds(std::span<const std::uint8_t> memory) {
  BasicTeds basic;
  if (memory.size() < teds_layout::kBasicTedsBytes) return basic;
  const auto bits = memory.first(teds_layout::kBasicTedsBytes);
  basic.manufacturerId = static_cast<std::uint16_t>(teds_bits::readBits(bits, 0, 14));
  basic.modelNumber = static_cast<std::uint16_t>(teds_bits::readBits(bits, 14, 15));
  const auto letter = static_cast<unsigned>(teds_bits::readBits(bits, 29, 5));
  // Letter codes 1 to 26 map to 'A' to 'Z' (3 gives 'C'); 0 and 27 to 31 give 0.
  basic.versionLetter = (letter >= 1 && letter <= 26) ? static_cast<std::uint8_t>('A' + letter - 1) : 0;
  basic.versionNumber = static_cast<std::uint8_t>(teds_bits::readBits(bits, 34, 6));
  basic.serialNumber = static_cast<std::uint32_t>(teds_bits::readBits(bits, 40, 24));
  return basic;
}

Bytes encodeTedsReadout(const TedsReadoutReply& reply) {
  // A non-zero status gets a short 4-byte frame: kind, status and two zero bytes, with no header
  // or payload.
  if (reply.status != 0) return Bytes{kKindTeds, reply.status, 0, 0};
  // The payload is capped at kTedsMaxPayload, and the length field reports the number of bytes
  // actually copied.
  const std::size_t n = std::min(reply.image.size(), kTedsMaxPayload);
  Bytes out(kTedsHeaderLength + n, 0);
  out[0] = kKindTeds;
  out[kTedsFamilyOffset] = reply.family;
  out[kTedsTemplateOffset] = reply.templateId;
  writeU16(out, kTedsManufacturerOffset, reply.basic.manufacturerId);
  writeU16(out, kTedsModelOffset, reply.basic.modelNumber);
  out[kTedsVersionLetterOffset] = reply.basic.versionLetter;
  out[kTedsVersionNumberOffset] = reply.basic.versionNumber;
  out[kTedsAuxFlagOffset] = flag(reply.auxFlag);
  // The serial number goes out as 24 bits: the low 16 bits, then the next 8.
  writeU16(out, kTedsSerialOffset, static_cast<std::uint16_t>(reply.basic.serialNumber & 0xFFFF));
  out[kTedsSerialOffset + 2] = static_cast<std::uint8_t>((reply.basic.serialNumber >> 16) & 0xFF);
  putText(out, kTedsTemplateNameOffset, kTedsTemplateNameWidth, reply.templateName);
  // The 64-bit ROM id is written as two 32-bit words, the low one first.
  writeU32(out, kTedsRomIdOffset, static_cast<std::uint32_t>(reply.romId));
  writeU32(out, kTedsRomIdOffset + 4, static_cast<std::uint32_t>(reply.romId >> 32));
  writeU16(out, kTedsPayloadLengthOffset, static_cast<std::uint16_t>(n));
  std::copy_n(reply.image.begin(), n, out.begin() + kTedsHeaderLength);
  return out;
}

// Unlike the readout, the page frame has a fixed length. Its size byte counts the bytes copied,
// capped at kTedsMaxPayload, while totalLength is passed through unchecked.
Bytes encodeTedsPage(std::uint8_t status, std::uint16_t sequence, std::uint8_t page,
                     std::span<const std::uint8_t> data, std::uint16_t totalLength) {
  Bytes out(kTedsPageLength, 0);
  const std::size_t n = std::min(data.size(), kTedsMaxPayload);
  out[0] = kKindTedsPage;
  out[kTedsPageStatusOffset] = status;
  writeU16(out, kTedsPageSequenceOffset, sequence);
  out[kTedsPageIndexOffset] = page;
  out[kTedsPageSizeOffset] = static_cast<std::uint8_t>(n);
  writeU16(out, kTedsPageTotalOffset, totalLength);
  std::copy_n(data.begin(), n, out.begin() + kTedsPageDataOffset);
  return out;
}

// Codes beyond the frame's slots are dropped, and an empty list throws.
Bytes encodeSampleFrame(const SampleFrameContent& content) {
  const std::size_t slots = content.electrical ? kElectricalMaxCodes : kSampleMaxCodes;
  const std::size_t count = std::min(content.codes.size(), slots);
  if (count == 0) throw std::invalid_argument("A sample frame holds at least one code");
  Bytes out(kSampleFrameLength, 0);
  out[0] = content.electrical ? kKindElectricalSamples : kKindSamples;
  // A full plain frame announces 0, which stands for 32.
  const std::size_t announced = count == kSampleMaxCodes ? 0 : count;
  // The header holds the announced count shifted left by one, ORed with the alarm bit: 5 codes
  // with an alarm give 10 with that bit set.
  out[kSampleHeaderOffset] =
      static_cast<std::uint8_t>((announced << 1) | (content.alarm ? kSampleAlarmBit : 0));
  writeU16(out, kSampleSequenceOffset, content.sequence);
  writeU32(out, kSampleDeviceTimeOffset, content.deviceTimeMs);
  writeU32(out, kSampleAuxOffset, content.auxWord);
  for (std::size_t i = 0; i < count; ++i) writeI32(out, kSampleCodesOffset + 4 * i, content.codes[i]);
  if (content.electrical) {
    // A companion value is written only where both a code and a companion exist; any missing
    // companion stays zero.
    for (std::size_t j = 0; j < count && j < content.companion.size(); ++j) {
      writeI32(out, kElectricalCompanionOffset + 4 * j, content.companion[j]);
    }
    writeU16(out, kElectricalMaskOffset, content.validMask);
    out[kElectricalBankIndexOffset] = content.bank;
    out[kElectricalHeaderVersionOffset] = kElectricalHeaderVersion;
    writeU32(out, kElectricalSequenceOffset, content.electricalSequence);
  }
  return out;
}

// Builds a 1-Wire ROM id with the family in byte 0, the low 48 bits of serial48 in bytes 1 to 6,
// and a CRC-8 of those seven bytes in byte 7.
std::uint64_t oneWireRomId(std::uint8_t family, std::uint64_t serial48) {
  std::uint64_t rom = family | ((serial48 & 0xFFFFFFFFFFFFull) << 8);
  // Dallas/Maxim CRC-8 (polynomial x^8 + x^5 + x^4 + 1, reflected 0x8C) over the first 7 bytes.
  std::uint8_t crc = 0;
  for (int i = 0; i < 7; ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(rom >> (8 * i));
    // Feeds each byte into the CRC least significant bit first, as the reflected polynomial needs:
    // shift the CRC right, then XOR 0x8C whenever the bit shifted in and the CRC's low bit
    // differed.
    for (int b = 0; b < 8; ++b) {
      const bool mix = ((crc ^ byte) & 1) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return rom | (static_cast<std::uint64_t>(crc) << 56);
}

}  // namespace halvik::vx3600::emu
