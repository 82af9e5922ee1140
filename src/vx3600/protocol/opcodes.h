// Opcodes the host sends, with the reply kind and time-out the request engine uses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "vx3600/protocol/frame.h"

namespace halvik::vx3600 {

inline constexpr std::uint8_t kOpStartAcquisition = 0x01;
inline constexpr std::uint8_t kOpStopAcquisition = 0x02;
inline constexpr std::uint8_t kOpSetSampleRate = 0x03;         // p1: rate in mHz
inline constexpr std::uint8_t kOpSetGain = 0x04;               // p1: gain
inline constexpr std::uint8_t kOpReadTeds = 0x05;
inline constexpr std::uint8_t kOpReadStatus = 0x06;
inline constexpr std::uint8_t kOpSetExcitation = 0x07;         // p1: 1 on, 0 off
inline constexpr std::uint8_t kOpBeginCalibration = 0x0B;      // p1: points, p2: direction 1..3
inline constexpr std::uint8_t kOpCalibrationPoint = 0x0C;      // p1: index, p2: code, p3: load x1000
inline constexpr std::uint8_t kOpCommitCalibration = 0x0D;
inline constexpr std::uint8_t kOpAbortCalibration = 0x0E;
inline constexpr std::uint8_t kOpReadCalibrationLegacy = 0x0F;  // firmware before 0.17.8
inline constexpr std::uint8_t kOpSetRatiometric = 0x13;        // p1: 0 or 1
inline constexpr std::uint8_t kOpStoreSensorNameplate = 0x14;  // p1: serial, p2: mV/V x1e6, p3: see below
inline constexpr std::uint8_t kOpReadSensor = 0x15;
inline constexpr std::uint8_t kOpStoreSensorRange = 0x18;      // p1: range x1000
inline constexpr std::uint8_t kOpWriteDeviceSerial = 0x1F;     // p1: length | more flag, p2/p3: bytes
inline constexpr std::uint8_t kOpReadCalibration = 0x26;       // firmware 0.17.8 and later
inline constexpr std::uint8_t kOpBeginElectricalTable = 0x28;  // p1: 1
inline constexpr std::uint8_t kOpElectricalBankHeader = 0x29;  // p1: count << 8 | bank, p2: mHz, p3: condition
inline constexpr std::uint8_t kOpElectricalBankPoint = 0x2A;   // p1: bank << 8 | index, p2: code, p3: nV
inline constexpr std::uint8_t kOpCommitElectricalTable = 0x2B;
inline constexpr std::uint8_t kOpReadElectricalBank = 0x2C;    // p1: bank
inline constexpr std::uint8_t kOpAbortElectricalTable = 0x2D;
inline constexpr std::uint8_t kOpStopKeepExcitation = 0x2E;
inline constexpr std::uint8_t kOpPrepareAcquisition = 0x2F;    // p1: 1; before 0x01 on 0.17.11 and later
inline constexpr std::uint8_t kOpBeginPortable = 0x30;         // p1: 1, p2: CRC of the image
inline constexpr std::uint8_t kOpPortableWords = 0x31;         // p1: pair index, p2/p3: words
inline constexpr std::uint8_t kOpCommitPortable = 0x32;
inline constexpr std::uint8_t kOpReadPortablePage = 0x33;      // p1: page 0..2
inline constexpr std::uint8_t kOpAbortPortable = 0x34;
inline constexpr std::uint8_t kOpReadMeasurementTypes = 0x35;
inline constexpr std::uint8_t kOpReadTedsPage = 0x36;          // p1: page 0 or 1
inline constexpr std::uint8_t kOpTedsImageWords = 0x37;        // p1: byte offset, p2/p3: words
inline constexpr std::uint8_t kOpCommitTedsImage = 0x38;       // p1: length, p2: CRC of the image
inline constexpr std::uint8_t kOpReadVersion = 0xF0;

// Parameter details.
inline constexpr std::uint32_t kNameplateUnitMask = 0xFFu;        // 0x14 p3 bits 0-7: unit code
inline constexpr unsigned kNameplateSensorTypeShift = 8;          // 0x14 p3 bits 8-15: sensor type
inline constexpr std::uint32_t kNameplateStoredFlag = 1u << 16;   // 0x14 p3 bit 16: always set
inline constexpr std::uint32_t kSerialChunkMore = 0x80000000u;    // 0x1F p1 bit 31: more chunks follow
inline constexpr std::uint32_t kSerialChunkLengthMask = 0x7FFFFFFFu;
inline constexpr std::size_t kSerialChunkBytes = 8;
inline constexpr unsigned kElectricalBankShift = 8;               // 0x29 / 0x2A p1 layout

inline constexpr std::uint32_t kDefaultTimeoutMs = 2000;

struct OpcodeInfo {
  std::uint8_t opcode = 0;
  std::uint8_t replyKind = 0;
  std::uint32_t timeoutMs = kDefaultTimeoutMs;
  std::string_view name;  // how logs and the emulator's report name the operation
};

inline constexpr std::array<OpcodeInfo, 36> kOpcodes{{
    {kOpStartAcquisition, kKindAck, 2000, "start acquisition"},
    {kOpStopAcquisition, kKindAck, 2000, "stop acquisition"},
    {kOpSetSampleRate, kKindAck, 2000, "set sample rate"},
    {kOpSetGain, kKindAck, 2000, "set gain"},
    {kOpReadTeds, kKindTeds, 4000, "read TEDS"},
    {kOpReadStatus, kKindStatus, 2000, "read status"},
    {kOpSetExcitation, kKindAck, 2000, "set excitation"},
    {kOpBeginCalibration, kKindAck, 2000, "begin calibration"},
    {kOpCalibrationPoint, kKindAck, 2000, "calibration point"},
    {kOpCommitCalibration, kKindAck, 2000, "commit calibration"},
    {kOpAbortCalibration, kKindAck, 2000, "abort calibration"},
    {kOpReadCalibrationLegacy, kKindCalibration, 2000, "read calibration (10 points)"},
    {kOpSetRatiometric, kKindAck, 2000, "set ratiometric"},
    {kOpStoreSensorNameplate, kKindAck, 2000, "store nameplate"},
    {kOpReadSensor, kKindSensor, 2000, "read nameplate"},
    {kOpStoreSensorRange, kKindAck, 2000, "store range"},
    {kOpWriteDeviceSerial, kKindAck, 2000, "device serial chunk"},
    {kOpReadCalibration, kKindCalibrationExtended, 2000, "read calibration"},
    {kOpBeginElectricalTable, kKindAck, 2000, "begin electrical table"},
    {kOpElectricalBankHeader, kKindAck, 2000, "electrical bank header"},
    {kOpElectricalBankPoint, kKindAck, 2000, "electrical bank point"},
    {kOpCommitElectricalTable, kKindAck, 2000, "commit electrical table"},
    {kOpReadElectricalBank, kKindElectricalBank, 2000, "read electrical bank"},
    {kOpAbortElectricalTable, kKindAck, 2000, "abort electrical table"},
    {kOpStopKeepExcitation, kKindAck, 2000, "stop, keep excitation"},
    {kOpPrepareAcquisition, kKindAck, 2000, "prepare acquisition"},
    {kOpBeginPortable, kKindAck, 2000, "begin portable record"},
    {kOpPortableWords, kKindAck, 2000, "portable record words"},
    {kOpCommitPortable, kKindAck, 2000, "commit portable record"},
    {kOpReadPortablePage, kKindPortablePage, 2000, "read portable page"},
    {kOpAbortPortable, kKindAck, 2000, "abort portable record"},
    {kOpReadMeasurementTypes, kKindMeasurementTypes, 2000, "read measurement types"},
    {kOpReadTedsPage, kKindTedsPage, 2000, "read TEDS page"},
    {kOpTedsImageWords, kKindAck, 2000, "TEDS image words"},
    {kOpCommitTedsImage, kKindAck, 8000, "burn TEDS image"},
    {kOpReadVersion, kKindVersion, 2000, "read version"},
}};

// The table row of an opcode, or nullptr for an opcode the host never sends.
constexpr const OpcodeInfo* findOpcode(std::uint8_t opcode) {
  for (const OpcodeInfo& info : kOpcodes) {
    if (info.opcode == opcode) return &info;
  }
  return nullptr;
}

}  // namespace halvik::vx3600
