// How a session turns its channel, sensor nameplate and requested scaling into the scale in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_source.h"
#include "core/records.h"

namespace halvik::capi {

// What the choice reads; all references stay owned by the session.
struct ScaleInputs {
  const DataSource& source;
  const ChannelDescriptor& channel;
  const std::optional<ChannelDescriptor>& voltageCompanion;
  const std::optional<BridgeSensorSettings>& sensorOverride;
  const std::string& sensorOverrideUnitText;
  bool simulated = false;
  // Why the instrument's stored portable record could not be read; empty when there is no such fault.
  std::string_view portableFault;
};

struct ScaleChoice {
  std::int32_t kind = 3;  // 1 nameplate, 2 portable calibration, 3 raw
  ScaleModel scale;
  std::string unit;
};

struct ScaleAndUnit {
  ScaleModel scale;
  std::string unit;
};

// Nameplate scale of the channel's sensor (or of the TEDS override); none when the nameplate is
// missing, unconfigured or unusable.
std::optional<ScaleAndUnit> nameplateScale(const ScaleInputs& in);

// Scale of the instrument's stored portable calibration; none when any check fails, with the
// reason written to `error` when it is given.
std::optional<ScaleAndUnit> portableCalibrationScale(const ScaleInputs& in, std::string* error);

// The scale for a scaling mode (0 automatic .. 3 raw). Throws std::logic_error when mode 2 has
// no usable stored calibration; errors of the source propagate.
ScaleChoice chooseScale(const ScaleInputs& in, std::int32_t mode);

// Equality of the parts of a scale that change the values the reader stores.
bool sameScale(const ScaleModel& a, const ScaleModel& b);

}  // namespace halvik::capi
