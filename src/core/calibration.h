// Calibration fitting: loading and IEPE RMS scales, fixture zero correction and
// calibration curves bound to the conditions they were taken under.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace halvik {

inline constexpr std::size_t kMinCalibrationPoints = 2;
inline constexpr std::size_t kMaxCalibrationPoints = 11;
inline constexpr std::string_view kIndependentOutputPrefix = "multipoint/";

// Piecewise-linear scale over raw converter codes. Sorts the points by input.
// Throws std::invalid_argument on a point list the instrument cannot store or that is not monotonic.
ScaleModel loadingScale(std::vector<CalibrationPoint> points, std::string id);

// Linear scale through the origin fitted by least squares to (measured RMS volts,
// reference amplitude) points. Throws std::invalid_argument.
ScaleModel iepeRmsScale(std::vector<CalibrationPoint> points, double referenceFrequencyHz, std::string id);

// Shifts every input so that the first (zero-load) point lands on the natural zero;
// without a natural zero the points are returned unchanged. Throws std::invalid_argument.
std::vector<CalibrationPoint> correctFixtureZero(std::vector<CalibrationPoint> points,
                                                 std::optional<double> naturalZero);

// A calibration table valid only for the input settings and sensor it was taken with.
class CalibrationCurve {
 public:
  // Throws std::invalid_argument; the points must already be in increasing input order.
  CalibrationCurve(std::vector<CalibrationPoint> points, InputSettings settings, std::string sensorId);

  // Throws std::runtime_error "Calibration conditions are stale" when the conditions differ,
  // std::out_of_range "Outside calibrated range" when x is not inside the table.
  double evaluate(double x, const InputSettings& settings, const std::string& sensorId) const;

  const std::vector<CalibrationPoint>& points() const { return points_; }
  const InputSettings& settings() const { return settings_; }
  const std::string& sensorId() const { return sensorId_; }

 private:
  std::vector<CalibrationPoint> points_;
  InputSettings settings_;
  std::string sensorId_;
};

}  // namespace halvik
