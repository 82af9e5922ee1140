// The synthetic engineered signals: unit shown for the channel and the waveform's centre and swing.
#pragma once

#include <array>
#include <string_view>

#include "core/records.h"

namespace halvik {

struct EngineeringSignal {
  MeasurementType type;
  std::string_view unit;
  double center;
  double amplitude;
};

inline constexpr std::array<EngineeringSignal, 4> kEngineeringSignals{{
    {MeasurementType::Charge, "pC", 0.0, 50.0},
    {MeasurementType::CurrentLoop, "mA", 12.0, 8.0},
    {MeasurementType::Percent, "%", 50.0, 45.0},
    {MeasurementType::Digital, "1", 0.0, 0.0},
}};

// The row of an engineered measurement type; null for voltage, IEPE and bridge.
constexpr const EngineeringSignal* engineeringSignal(MeasurementType type) {
  for (const EngineeringSignal& row : kEngineeringSignals) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

}  // namespace halvik
