// The catalogue of engineering units, keyed by 8-bit unit code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/records.h"

namespace halvik {

struct SensorUnit {
  std::uint8_t code;
  std::string_view symbol;
  std::string_view label;
};

inline constexpr std::size_t kSensorUnitCount = 51;
inline constexpr std::size_t kSoftwareSensorUnitCount = 8;
inline constexpr std::uint8_t kNoUnit = 255;

// Codes 0..50, row index = code (46..50 are the instrument's extended force units).
const std::array<SensorUnit, kSensorUnitCount>& sensorUnits();
// Codes 51..58, row index = code - 51.
std::span<const SensorUnit> softwareSensorUnits();

// Row of the sensor table only (codes below 51), else null.
const SensorUnit* sensorUnit(std::uint8_t code);
// Row of either table (codes below 59), else null: the lookup every nameplate check uses.
const SensorUnit* nameplateUnit(std::uint8_t code);
std::uint8_t defaultVoltageSensorUnit(SensorType type);
std::string_view voltageSensorUnit(std::uint8_t code);
std::string voltageSensitivitySuffix(std::uint8_t code);

}  // namespace halvik
