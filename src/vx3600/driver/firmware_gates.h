// Which firmware versions the driver accepts and what each version supports,
// as predicates over the version number (major * 65536 + minor * 256 + patch).
// Every version-dependent decision of the driver goes through this header.
#pragma once

#include <cstdint>

#include "vx3600/protocol/identity.h"

namespace halvik::vx3600::firmware {

// Patch ignored: the gates that changed with a minor release.
constexpr std::uint32_t minorLine(std::uint32_t version) { return version & ~std::uint32_t{0xFF}; }

constexpr bool inRange(std::uint32_t version, std::uint32_t first, std::uint32_t last) {
  return version >= first && version <= last;
}

// Versions whose data units have been verified; any other version is refused at connect.
constexpr bool accepted(std::uint32_t v) {
  return v < firmwareNumber(0, 15, 0) || inRange(v, firmwareNumber(0, 17, 7), firmwareNumber(0, 17, 19)) ||
         inRange(v, firmwareNumber(1, 0, 0), firmwareNumber(1, 0, 99));
}

// Packet point counts and device timestamps are meaningful.
constexpr bool supportsPacketTiming(std::uint32_t v) { return minorLine(v) >= firmwareNumber(0, 13, 0); }

// Gain fixed at 32 with ratiometric measurement always on.
constexpr bool hasFixedGain(std::uint32_t v) { return minorLine(v) >= firmwareNumber(0, 14, 0); }

constexpr bool supportsExtendedCalibration(std::uint32_t v) { return v >= firmwareNumber(0, 17, 8); }

// Electrical banks, the voltage channel and excitation preheat.
constexpr bool supportsElectrical(std::uint32_t v) { return v >= firmwareNumber(0, 17, 11); }

// The electrical table holds at every sample rate, not only at the rate it was taken at.
constexpr bool isElectricalRateIndependent(std::uint32_t v) { return v >= firmwareNumber(0, 17, 12); }

constexpr bool supportsPortableCalibration(std::uint32_t v) { return v >= firmwareNumber(0, 17, 13); }

// The USB serial of these versions ends in a stray "-" after "VX3600-...".
constexpr bool trimsUsbIdentityDash(std::uint32_t v) { return v >= firmwareNumber(0, 17, 15); }

// Older firmware reported measurement protocol 0 and had no measurement-type query.
constexpr bool acceptsMeasurementProtocolZero(std::uint32_t v) { return v < firmwareNumber(0, 17, 16); }

constexpr bool supportsTedsPages(std::uint32_t v) { return v >= firmwareNumber(0, 17, 17); }

// The sensor's TEDS memory can be burnt through the instrument.
constexpr bool supportsTedsWrite(std::uint32_t v) { return v >= firmwareNumber(0, 17, 18); }

// The device-serial write has been verified on real instruments of these versions.
constexpr bool supportsSerialWrite(std::uint32_t v) {
  return inRange(v, firmwareNumber(0, 17, 9), firmwareNumber(0, 17, 19)) ||
         inRange(v, firmwareNumber(1, 0, 0), firmwareNumber(1, 0, 99));
}

// The bridge needs a moment to settle after the excitation is switched on at start.
constexpr bool needsExcitationSettling(std::uint32_t v) {
  return inRange(v, firmwareNumber(0, 17, 10), firmwareNumber(0, 17, 19)) ||
         inRange(v, firmwareNumber(1, 0, 0), firmwareNumber(1, 0, 99));
}

}  // namespace halvik::vx3600::firmware
