// What each firmware of the instrument can do, named, with the first version that has it. The
// emulated instrument asks here instead of comparing version numbers where it acts, so a
// threshold lives in one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vx3600/protocol/identity.h"

namespace halvik::vx3600::emu {

enum class FirmwareFeature : std::uint8_t {
  PacketTiming,          // frames carry device time; one sample per frame below the fast rates
  FixedGain,             // gain 32 and ratiometric measurement only
  ExtendedCalibration,   // user tables of 11 points and their read opcode
  DeviceSerialWrite,     // the device serial can be written
  ElectricalTable,       // electrical table, companion values, prepare, stop keeping excitation
  RateIndependentTable,  // an electrical table applies at every rate of its bank
  PortableRecord,        // the portable calibration record
  TedsPages,             // TEDS memory read page by page
  TedsWrite,             // TEDS memory burnt from the host
};

struct FirmwareFeatureRow {
  FirmwareFeature feature;
  std::string_view name;
  std::uint32_t since;  // firmwareNumber of the first version that has it
};

inline constexpr std::array kFirmwareFeatures{
    FirmwareFeatureRow{FirmwareFeature::PacketTiming, "packet timing", firmwareNumber(0, 13, 0)},
    FirmwareFeatureRow{FirmwareFeature::FixedGain, "fixed gain", firmwareNumber(0, 14, 0)},
    FirmwareFeatureRow{FirmwareFeature::ExtendedCalibration, "extended calibration", firmwareNumber(0, 17, 8)},
    FirmwareFeatureRow{FirmwareFeature::DeviceSerialWrite, "device serial write", firmwareNumber(0, 17, 9)},
    FirmwareFeatureRow{FirmwareFeature::ElectricalTable, "electrical table", firmwareNumber(0, 17, 11)},
    FirmwareFeatureRow{FirmwareFeature::RateIndependentTable, "rate-independent table", firmwareNumber(0, 17, 12)},
    FirmwareFeatureRow{FirmwareFeature::PortableRecord, "portable record", firmwareNumber(0, 17, 13)},
    FirmwareFeatureRow{FirmwareFeature::TedsPages, "TEDS pages", firmwareNumber(0, 17, 17)},
    FirmwareFeatureRow{FirmwareFeature::TedsWrite, "TEDS write", firmwareNumber(0, 17, 18)},
};

// One row per feature, in the order of the enumeration, so that a feature indexes its row.
consteval bool everyFeatureHasItsRow() {
  for (std::size_t i = 0; i < kFirmwareFeatures.size(); ++i) {
    if (static_cast<std::size_t>(kFirmwareFeatures[i].feature) != i) return false;
  }
  return kFirmwareFeatures.size() == static_cast<std::size_t>(FirmwareFeature::TedsWrite) + 1;
}
static_assert(everyFeatureHasItsRow());

constexpr const FirmwareFeatureRow& firmwareFeatureRow(FirmwareFeature feature) {
  return kFirmwareFeatures[static_cast<std::size_t>(feature)];
}

// Whether the firmware numbered `firmware` (firmwareNumber) has the feature.
constexpr bool firmwareHas(std::uint32_t firmware, FirmwareFeature feature) {
  return firmware >= firmwareFeatureRow(feature).since;
}

}  // namespace halvik::vx3600::emu
