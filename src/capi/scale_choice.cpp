/*
 * Picks the scale a session applies to stored samples: raw counts, the sensor nameplate (or its
 * override), or a multi-point calibration stored on the instrument. chooseScale starts from raw
 * and replaces it with whatever candidate the requested mode allows. nameplateScale and
 * portableCalibrationScale return nothing when their inputs do not fit, and the portable one also
 * writes the reason. sameScale lets the session's refresh tell whether the new choice differs from
 * the one in force.
 */
#include "capi/scale_choice.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/calibration.h"
#include "core/scale_model.h"
#include "core/units.h"

namespace halvik::capi {
namespace {

constexpr double kDefaultExcitationVolts = 5.0;

// Kind 3 is raw. A disabled scale makes the reader store each raw value unscaled, and the id and
// unit match a new session's initial ones.
ScaleChoice rawChoice() {
  ScaleChoice raw;
  raw.kind = 3;
  raw.scale.id = "raw";
  raw.scale.factor = 1.0;
  raw.scale.offset = 0.0;
  raw.scale.enabled = false;
  raw.unit = "count";
  return raw;
}

// This is looser than calibratedElectricalReady: the companion table needs only two points,
// measured at the channel's current gain.
bool electricalReady(const ScaleInputs& in) {
  const auto& companion = in.voltageCompanion;
  return companion && companion->electrical && companion->electrical->points.size() >= 2 &&
         companion->electrical->gain == in.channel.settings.gain;
}

// The companion's electrical table is usable as the input of a calibration taken in microvolts.
bool calibratedElectricalReady(const ScaleInputs& in) {
  const auto& companion = in.voltageCompanion;
  if (!companion) return false;
  const auto& settings = in.channel.settings;
  // Every setting that shapes the companion's voltage must match the served channel, so
  // calibration points taken against that voltage still apply.
  return companion->electricalVoltage && companion->electricalRateIndependent &&
         companion->electricalTableComplete && companion->electrical &&
         companion->electrical->points.size() >= 2 && companion->settings.sampleRate == settings.sampleRate &&
         companion->settings.gain == settings.gain && companion->settings.ratiometric == settings.ratiometric &&
         companion->electrical->gain == settings.gain;
}

// Only these four fields count. It is used when a stored calibration has no output definition of
// its own.
bool sameNameplate(const BridgeSensorSettings& a, const BridgeSensorSettings& b) {
  return a.unit == b.unit && a.sensitivity == b.sensitivity && a.range == b.range && a.configured == b.configured;
}

std::optional<ScaleAndUnit> refuse(std::string* error, std::string_view message) {
  if (error) *error = message;
  return std::nullopt;
}

}  // namespace

std::optional<ScaleAndUnit> nameplateScale(const ScaleInputs& in) {
  SensorProfile sensor = in.channel.sensor;
  if (in.sensorOverride) {
    sensor.bridge = *in.sensorOverride;
    sensor.unitSymbol = in.sensorOverrideUnitText;
  }
  if (!sensor.bridge || !sensor.bridge->configured) return std::nullopt;

  InputSettings settings = in.channel.settings;
  // The simulator's codes are always a fraction of the excitation.
  if (in.simulated) settings.ratiometric = true;

  ScaleModel scale = electricalReady(in)
                         ? bridgeElectricalNameplateScale(settings, sensor,
                                                          in.channel.excitationVoltage.value_or(kDefaultExcitationVolts))
                         : bridgeNameplateScale(settings, sensor);
  // A builder may return a disabled scale; that counts as no nameplate and leaves the choice raw.
  if (!scale.enabled) return std::nullopt;

  const SensorUnit* unit = sensorUnit(sensor.bridge->unit);
  // The unit code's symbol takes precedence, and the sensor's text is used only when the code is
  // unknown.
  std::string unitText = unit ? std::string(unit->symbol) : sensor.unitSymbol;
  return ScaleAndUnit{std::move(scale), std::move(unitText)};
}

// The checks run in order and the first one to fail names the refusal: firmware, read fault, point
// count, electrical table, unit, table identity, sensor settings, nameplate, then the points
// themselves.
std::optional<ScaleAndUnit> portableCalibrationScale(const ScaleInputs& in, std::string* error) {
  if (!in.source.supportsPortableCalibration()) {
    return refuse(error, "Device firmware does not support portable multi-point calibration");
  }
  const std::optional<PortableLoadingCalibration> stored = in.source.portableCalibration();
  // A record that is there but could not be read says why, rather than that none is stored.
  if (!stored && !in.portableFault.empty()) return refuse(error, in.portableFault);
  if (!stored || stored->points.size() < kMinCalibrationPoints || stored->points.size() > kMaxCalibrationPoints) {
    return refuse(error, "No valid portable multi-point calibration table is stored on this VX3600");
  }
  const PortableLoadingCalibration& cal = *stored;
  if (!calibratedElectricalReady(in)) {
    return refuse(error, "Portable calibration requires valid dual-bank electrical calibration matching current gain");
  }
  const SensorUnit* unit = sensorUnit(cal.sensor.unit);
  if (!unit) return refuse(error, "Stored portable calibration has an unrecognized engineering unit code");

  const ChannelDescriptor& companion = *in.voltageCompanion;
  // This binds the points to one electrical table. With electricalTableId 7, the companion's scale
  // id must be "firmware-electrical-v1/7" and its table sequence must be 7, so a newer electrical
  // calibration voids them.
  if (companion.scale.id != "firmware-electrical-v1/" + std::to_string(cal.electricalTableId) ||
      companion.electrical->tableSequence != cal.electricalTableId) {
    return refuse(error, "Stored portable calibration does not match the device's current electrical calibration table");
  }
  const auto& settings = in.channel.settings;
  const auto& sensor = in.channel.sensor;
  if (cal.gain != settings.gain || cal.ratiometric != settings.ratiometric ||
      cal.wiring != static_cast<std::uint8_t>(sensor.sensorType) || cal.sensorSerial != sensor.serialNumber) {
    return refuse(error, "Stored portable calibration does not match current sensor serial, direction, gain, or wiring");
  }
  // A calibration with its own output definition ignores the nameplate; otherwise the current
  // bridge nameplate must equal the one recorded with it.
  if (!cal.hasIndependentOutput() && !(sensor.bridge && sameNameplate(*sensor.bridge, cal.sensor))) {
    return refuse(error, "Stored portable calibration does not match current nameplate unit, sensitivity, or range");
  }

  ScaleModel scale;
  try {
    // loadingScale may throw on bad points, and the catch turns that into a refusal carrying its
    // text. An empty stored id becomes "portable-cal".
    scale = loadingScale(cal.points, cal.scaleId.empty() ? std::string("portable-cal") : cal.scaleId);
  } catch (const std::exception& e) {
    if (error) *error = std::string("Stored portable calibration points are invalid: ") + e.what();
    return std::nullopt;
  }
  // The points were taken against the companion's electrical voltage, not raw codes.
  scale.electricalInput = true;
  // Full scale comes from the calibration's sensor only when that range is configured and
  // positive.
  if (cal.sensor.configured && cal.sensor.range > 0) scale.fullScale = cal.sensor.range;
  return ScaleAndUnit{std::move(scale), std::string(unit->symbol)};
}

ScaleChoice chooseScale(const ScaleInputs& in, std::int32_t mode) {
  ScaleChoice choice = rawChoice();
  auto take = [&choice](std::int32_t kind, ScaleAndUnit&& result) {
    choice.kind = kind;
    choice.scale = std::move(result.scale);
    choice.unit = std::move(result.unit);
  };

  // A simulator keeps its channel's own scale in automatic and nameplate modes unless overridden,
  // using "N" when it names no unit.
  if ((mode == 0 || mode == 1) && in.simulated && !in.sensorOverride && in.channel.scale.enabled) {
    choice.kind = 1;
    choice.scale = in.channel.scale;
    choice.unit = in.channel.sensor.unitSymbol.empty() ? std::string("N") : in.channel.sensor.unitSymbol;
    return choice;
  }

  switch (mode) {
    case 1:
      if (auto nameplate = nameplateScale(in)) take(1, std::move(*nameplate));
      break;
    case 2: {
      std::string error;
      auto portable = portableCalibrationScale(in, &error);
      // An explicit portable request fails with the check's reason instead of falling back to raw.
      if (!portable) {
        throw std::logic_error(error.empty() ? "No valid portable multi-point calibration is stored on this VX3600"
                                             : error);
      }
      take(2, std::move(*portable));
      break;
    }
    case 3:
      break;
    // Mode 0 and any unknown value are automatic. The stored calibration comes first (when it is
    // bound to the instrument, has two or more points and there is no override), then the
    // nameplate, else raw.
    default: {
      if (!in.sensorOverride && in.source.supportsPortableCalibration()) {
        const auto stored = in.source.portableCalibration();
        if (stored && stored->boundToInstrument && stored->points.size() >= 2) {
          if (auto portable = portableCalibrationScale(in, nullptr)) {
            take(2, std::move(*portable));
            break;
          }
        }
      }
      if (auto nameplate = nameplateScale(in)) take(1, std::move(*nameplate));
      break;
    }
  }
  return choice;
}

// Comparison is exact, with points checked element by element; the unit is compared by the caller.
bool sameScale(const ScaleModel& a, const ScaleModel& b) {
  if (a.enabled != b.enabled || a.electricalInput != b.electricalInput || a.id != b.id || a.factor != b.factor ||
      a.offset != b.offset || a.fullScale != b.fullScale || a.points.size() != b.points.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    if (a.points[i].input != b.points[i].input || a.points[i].value != b.points[i].value) return false;
  }
  return true;
}

}  // namespace halvik::capi
