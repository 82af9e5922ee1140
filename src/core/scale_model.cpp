/*
 * Builds scale models from sensor nameplates, evaluates them and tests for over-range. Bridge
 * builders fall back to the disabled raw-unconfigured scale when the nameplate does not qualify,
 * while the voltage builder throws. An enabled scale is linear unless it has points and no
 * referenceFrequency; then it is piecewise-linear with extended end segments. outsideCalibration
 * judges against fullScale, with tares undone through baseOffset, or else against the table span;
 * outsideInputRange judges against the channel's voltage range or its bridge input limit in codes.
 */
#include "core/scale_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/units.h"

namespace halvik {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ScaleModel rawUnconfiguredScale() {
  ScaleModel scale;
  scale.id = std::string(kRawUnconfiguredScaleId);
  scale.factor = 1.0;
  scale.offset = 0.0;
  scale.enabled = false;
  return scale;
}

// The nameplate conditions shared by both bridge nameplate scales.
const BridgeSensorSettings* qualifyingBridgeNameplate(const InputSettings& settings, const SensorProfile& sensor) {
  // Qualifying needs ratiometric input, a non-zero gain, and a configured bridge with a unit
  // nameplateUnit knows, a finite non-zero sensitivity and a finite positive range.
  if (!settings.ratiometric || settings.gain == 0 || !sensor.bridge || !sensor.bridge->configured) return nullptr;
  const BridgeSensorSettings& bridge = *sensor.bridge;
  if (nameplateUnit(bridge.unit) == nullptr) return nullptr;
  if (!std::isfinite(bridge.sensitivity) || bridge.sensitivity == 0.0) return nullptr;
  if (!std::isfinite(bridge.range) || bridge.range <= 0.0) return nullptr;
  return &sensor.bridge.value();
}

ScaleModel linearBridgeScale(std::string_view id, double factor, double range, bool electricalInput) {
  // A denormal sensitivity or an enormous range can still overflow the factor.
  if (!std::isfinite(factor) || factor == 0.0) return rawUnconfiguredScale();
  ScaleModel scale;
  scale.id = std::string(id);
  scale.factor = factor;
  scale.offset = 0.0;
  scale.enabled = true;
  scale.electricalInput = electricalInput;
  scale.fullScale = range;
  return scale;
}

// Piecewise-linear value without the offset; the end segments extend past the table.
double interpolate(double x, const std::vector<CalibrationPoint>& points) {
  // A single point defines no line.
  if (points.size() < 2) return kNaN;
  // upper is the first point whose input exceeds x, clamped so the end segments extend: with
  // (0,0),(10,100),(20,150), x 15 gives 125, x 25 gives 175 and x -5 gives -50.
  auto upper = std::upper_bound(points.begin(), points.end(), x,
                                [](double value, const CalibrationPoint& p) { return value < p.input; });
  if (upper == points.begin()) upper = points.begin() + 1;
  if (upper == points.end()) upper = points.end() - 1;
  const CalibrationPoint& a = *(upper - 1);
  const CalibrationPoint& b = *upper;
  return a.value + (b.value - a.value) * (x - a.input) / (b.input - a.input);
}

// Value of an enabled scale, offset included.
double enabledValue(double x, const ScaleModel& scale) {
  // referenceFrequency forces the linear form even when points exist.
  if (scale.points.empty() || scale.referenceFrequency) return x * scale.factor + scale.offset;
  return interpolate(x, scale.points) + scale.offset;
}

}  // namespace

void validateSensorSettings(const BridgeSensorSettings& settings) {
  if (!settings.configured || nameplateUnit(settings.unit) == nullptr)
    throw std::invalid_argument("请选择传感器单位");
  if (!std::isfinite(settings.sensitivity) || settings.sensitivity == 0.0 ||
      std::fabs(settings.sensitivity) > kMaxBridgeSensitivity)
    throw std::invalid_argument("传感器灵敏度须为非零数，范围 -100 至 100 mV/V");
  if (!std::isfinite(settings.range) || settings.range <= 0.0 || settings.range > kMaxNameplateRange)
    throw std::invalid_argument("量程须大于 0，最大为 16777.215（所选单位）");
}

ScaleModel bridgeNameplateScale(const InputSettings& settings, const SensorProfile& sensor) {
  const BridgeSensorSettings* bridge = qualifyingBridgeNameplate(settings, sensor);
  if (bridge == nullptr) return rawUnconfiguredScale();
  // A code of gain × kConverterFullScaleCode × sensitivity / 1000 maps to exactly the rated range.
  const double factor = (1000.0 * bridge->range) /
                        ((static_cast<double>(settings.gain) * kConverterFullScaleCode) * bridge->sensitivity);
  return linearBridgeScale(kRatiometricNameplateScaleId, factor, bridge->range, false);
}

ScaleModel bridgeElectricalNameplateScale(const InputSettings& settings, const SensorProfile& sensor,
                                          double excitationVolts) {
  const BridgeSensorSettings* bridge = qualifyingBridgeNameplate(settings, sensor);
  if (bridge == nullptr || !std::isfinite(excitationVolts) || excitationVolts <= 0.0) return rawUnconfiguredScale();
  // Input is microvolts: 2 mV/V at 5 V excitation is 10000 µV at full range, so a range of 500
  // gives factor 0.05.
  const double factor = bridge->range / ((excitationVolts * 1000.0) * bridge->sensitivity);
  return linearBridgeScale(kElectricalNameplateScaleId, factor, bridge->range, true);
}

ScaleModel voltageNameplateScale(InputKind kind, const VoltageNameplateSettings& nameplate) {
  const auto refuse = [] { return std::invalid_argument("Invalid voltage sensor nameplate"); };
  if (kind == InputKind::Bridge) throw refuse();
  if (!std::isfinite(nameplate.sensitivity) || !std::isfinite(nameplate.offset) || nameplate.sensitivity == 0.0)
    throw refuse();
  if (nameplateUnit(nameplate.unit) == nullptr) throw refuse();
  if (!std::isfinite(nameplate.range) || nameplate.range < 0.0 || nameplate.range > kMaxNameplateRange)
    throw refuse();
  // IEPE nameplates need a positive sensitivity and a zero offset.
  if (kind == InputKind::Iepe && (nameplate.sensitivity <= 0.0 || nameplate.offset != 0.0)) throw refuse();

  // Sensitivity is in mV per unit against a volt input; engineered inputs are already in input units.
  const double k = kind == InputKind::Engineered ? 1.0 : 1000.0;
  const double factor = k / nameplate.sensitivity;
  if (!std::isfinite(factor)) throw refuse();
  // Output is (input - nameplate offset) × factor: sensitivity 100 mV per unit and offset 0.5 give
  // factor 10 and offset -5, so input 1.5 reads 10.
  const double offset = -nameplate.offset * factor;
  if (!std::isfinite(offset)) throw refuse();

  ScaleModel scale;
  scale.id = std::string(kVoltageNameplateScaleId);
  scale.factor = factor;
  scale.offset = offset;
  scale.enabled = true;
  if (nameplate.range > 0.0) scale.fullScale = nameplate.range;
  // baseOffset keeps the offset at creation so that outsideCalibration can undo later tares.
  scale.baseOffset = offset;
  return scale;
}

double scaledValue(double input, const ScaleModel& scale) {
  if (!scale.enabled) return input;
  return enabledValue(input, scale);
}

bool outsideCalibration(double input, const ScaleModel& scale) {
  if (!scale.enabled || scale.referenceFrequency) return false;
  if (scale.fullScale && *scale.fullScale > 0.0) {
    // Judge the value without the tare taken since the scale was made.
    const double untared = enabledValue(input, scale) - (scale.offset - scale.baseOffset);
    return !std::isfinite(untared) || std::fabs(untared) > *scale.fullScale;
  }
  if (scale.points.empty()) return false;
  // The table's end inputs count as inside.
  return input < scale.points.front().input || input > scale.points.back().input;
}

bool outsideInputRange(const ChannelDescriptor& channel, double value) {
  if (channel.derived) return false;
  // Derived channels are never out of range; non-bridge values are volts, tested only when a
  // voltage range is set.
  if (channel.inputKind != InputKind::Bridge) return channel.voltageRange && std::fabs(value) > *channel.voltageRange;
  const std::uint16_t gain = channel.settings.gain;
  if (!channel.bridgeInputLimit || gain == 0) return false;
  // The bridge limit in mV/V becomes codes the same way as the nameplate factor: gain ×
  // kConverterFullScaleCode × limit / 1000.
  const double limitCode = static_cast<double>(gain) * kConverterFullScaleCode * *channel.bridgeInputLimit / 1000.0;
  return std::fabs(value) > limitCode;
}

}  // namespace halvik
