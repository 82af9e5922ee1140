// Scale models: nameplate scales, evaluation of a scale and the over-range tests.
#pragma once

#include <string_view>

#include "core/converter_codes.h"
#include "core/records.h"

namespace halvik {

inline constexpr std::string_view kRawUnconfiguredScaleId = "raw-unconfigured";
inline constexpr std::string_view kRatiometricNameplateScaleId = "nameplate-ratiometric-adc24";
inline constexpr std::string_view kElectricalNameplateScaleId = "nameplate-electrical-uv-v1";
inline constexpr std::string_view kVoltageNameplateScaleId = "voltage-nameplate-v1";

// Largest nameplate range the instrument's sensor record holds: (2^24 - 1) thousandths.
inline constexpr double kMaxNameplateRange = 16777.215;
// Largest |sensitivity| of a bridge nameplate, mV/V.
inline constexpr double kMaxBridgeSensitivity = 100.0;

// Throws std::invalid_argument with the user-facing text of the first failed check.
void validateSensorSettings(const BridgeSensorSettings& settings);

// Ratiometric bridge scale over raw 24-bit codes; "raw-unconfigured" when the nameplate
// does not qualify. Never throws.
ScaleModel bridgeNameplateScale(const InputSettings& settings, const SensorProfile& sensor);

// Bridge scale over the companion electrical voltage in microvolts; "raw-unconfigured"
// when the nameplate or excitation does not qualify. Never throws.
ScaleModel bridgeElectricalNameplateScale(const InputSettings& settings, const SensorProfile& sensor,
                                          double excitationVolts);

// Scale of a voltage-output (or engineered-signal) sensor. Throws std::invalid_argument
// "Invalid voltage sensor nameplate".
ScaleModel voltageNameplateScale(InputKind kind, const VoltageNameplateSettings& nameplate);

// Engineering value of a scale input; a disabled scale passes the input through.
double scaledValue(double input, const ScaleModel& scale);

// True when the input lies outside what the scale was calibrated or rated for.
bool outsideCalibration(double input, const ScaleModel& scale);

// True when a value (code or volts) exceeds the channel's input range.
bool outsideInputRange(const ChannelDescriptor& channel, double value);

}  // namespace halvik
