/*
 * Builds scale models from calibration points and checks that they can be used. loadingScale keeps
 * the points as a table once they fit the instrument's storage limits and the load moves in one
 * direction as the code rises; it sets factor 1 and offset 0. iepeRmsScale reduces its points to a
 * single least-squares sensitivity through the origin. correctFixtureZero moves a point list onto
 * a measured zero. CalibrationCurve keeps a table bound to the input settings and sensor it was
 * taken with, and interpolates only while those still match.
 */
#include "core/calibration.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/converter_codes.h"

namespace halvik {
namespace {

// What the instrument's calibration table can hold: a converter code and a signed 32-bit count
// of thousandths.
constexpr double kMinStoredCode = kConverterCodeMin;
constexpr double kMaxStoredCode = kConverterCodeMax;
// 2147483647 thousandths, the largest signed 32-bit count, divided by 1000.
constexpr double kMaxStoredLoad = 2147483.647;

// A stable sort keeps points with equal inputs in their given order; loadingScale then rejects
// such duplicates through its strict-increase check.
void sortByInput(std::vector<CalibrationPoint>& points) {
  std::stable_sort(points.begin(), points.end(),
                   [](const CalibrationPoint& a, const CalibrationPoint& b) { return a.input < b.input; });
}

// Bounds are inclusive: 2 to 11 points.
bool validCount(std::size_t count) { return count >= kMinCalibrationPoints && count <= kMaxCalibrationPoints; }

}  // namespace

ScaleModel loadingScale(std::vector<CalibrationPoint> points, std::string id) {
  // The count is checked on the list as given, before any point is examined.
  if (!validCount(points.size())) throw std::invalid_argument("标定需要 2 至 11 个有效加载点");
  const auto storable = [](const CalibrationPoint& p) {
    return std::isfinite(p.input) && p.input >= kMinStoredCode && p.input <= kMaxStoredCode &&
           std::isfinite(p.value) && std::fabs(p.value) <= kMaxStoredLoad;
  };
  constexpr const char* kNotStorable = "标定点超出设备可保存的范围";
  // A NaN input would break the ordering the sort relies on: refuse it before sorting.
  if (!std::all_of(points.begin(), points.end(), [](const CalibrationPoint& p) { return std::isfinite(p.input); }))
    throw std::invalid_argument(kNotStorable);
  sortByInput(points);

  int direction = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Codes must lie within the signed 24-bit range, -8388608 to 8388607, and loads within
    // ±2147483.647.
    if (!storable(points[i])) throw std::invalid_argument(kNotStorable);
    if (i == 0) continue;
    const CalibrationPoint& prev = points[i - 1];
    // Inputs must rise strictly and each load must differ from the one before; inputs 100 and 100,
    // or two equal loads, are refused.
    if (!(points[i].input > prev.input) || points[i].value == prev.value)
      throw std::invalid_argument("加载点的原始码或载荷重复，无法建立标定曲线");
    // Loads may fall as codes rise, provided they do so throughout. Loads 0, 50, 100 give steps
    // +1, +1 and pass; loads 0, 50, 40 give +1 then -1 and throw.
    const int step = points[i].value > prev.value ? 1 : -1;
    if (direction != 0 && step != direction)
      throw std::invalid_argument("载荷与原始码不单调，请检查加载方向和采集点");
    direction = step;
  }

  ScaleModel scale;
  scale.id = std::move(id);
  // The mapping is carried by the stored points, with factor 1 and offset 0.
  scale.factor = 1.0;
  scale.offset = 0.0;
  scale.enabled = true;
  scale.points = std::move(points);
  return scale;
}

ScaleModel iepeRmsScale(std::vector<CalibrationPoint> points, double referenceFrequencyHz, std::string id) {
  const auto positive = [](const CalibrationPoint& p) {
    return std::isfinite(p.input) && p.input > 0.0 && std::isfinite(p.value) && p.value > 0.0;
  };
  // The reference frequency must be at least 1 Hz, and every input and value must be finite and
  // above zero.
  if (!std::isfinite(referenceFrequencyHz) || referenceFrequencyHz < 1.0 || !validCount(points.size()) ||
      !std::all_of(points.begin(), points.end(), positive))
    throw std::invalid_argument("IEPE 标定需要 2 至 11 个有效的正 RMS 点和参考频率");
  sortByInput(points);
  // After sorting, both the measured voltage and the reference amplitude must rise strictly from
  // point to point.
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (!(points[i].input > points[i - 1].input) || !(points[i].value > points[i - 1].value))
      throw std::invalid_argument("IEPE 标定的实测电压与参考幅值必须同向递增，且不能重复");
  }

  // Least-squares line through the origin.
  double crossSum = 0.0;
  double squareSum = 0.0;
  for (const CalibrationPoint& p : points) {
    crossSum += p.input * p.value;
    squareSum += p.input * p.input;
  }
  // The sensitivity is sum(x·y) / sum(x²). For points (1, 10) and (2, 20): 50 / 5 = 10. The
  // squares are positive but can overflow to infinity, giving 0 or NaN, which the next line
  // refuses.
  const double sensitivity = crossSum / squareSum;
  if (!std::isfinite(sensitivity) || sensitivity <= 0.0) throw std::invalid_argument("IEPE 标定拟合的灵敏度无效");

  ScaleModel scale;
  scale.id = std::move(id);
  scale.factor = sensitivity;
  scale.offset = 0.0;
  scale.enabled = true;
  scale.points = std::move(points);
  scale.referenceFrequency = referenceFrequencyHz;
  return scale;
}

std::vector<CalibrationPoint> correctFixtureZero(std::vector<CalibrationPoint> points,
                                                 std::optional<double> naturalZero) {
  // The first point in list order must have a load of exactly 0.0. An empty list is refused even
  // when there is no natural zero.
  if (points.empty() || points.front().value != 0.0)
    throw std::invalid_argument("首个加载点必须是零加载点，目标载荷为 0");
  if (!naturalZero) return points;
  if (!std::isfinite(*naturalZero)) throw std::invalid_argument("自然零点无效");
  // Move the zero-load point onto the natural zero and keep every difference.
  const double shift = *naturalZero - points.front().input;
  for (CalibrationPoint& p : points) p.input += shift;
  return points;
}

CalibrationCurve::CalibrationCurve(std::vector<CalibrationPoint> points, InputSettings settings, std::string sensorId)
    : points_(std::move(points)), settings_(settings), sensorId_(std::move(sensorId)) {
  // Only the lower bound of two points is enforced here; the eleven-point limit of the scale
  // builders does not apply.
  if (points_.size() < 2 || sensorId_.empty())
    throw std::invalid_argument("Calibration needs points and a sensor identity");
  if (settings_.sampleRate.numerator == 0 || settings_.sampleRate.denominator == 0)
    throw std::invalid_argument("Invalid sample rate");
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const CalibrationPoint& p = points_[i];
    // The constructor does not sort. Out-of-order or repeated inputs throw, as do non-finite
    // values.
    if (!std::isfinite(p.input) || !std::isfinite(p.value) || (i > 0 && !(p.input > points_[i - 1].input)))
      throw std::invalid_argument("Invalid calibration points");
  }
}

double CalibrationCurve::evaluate(double x, const InputSettings& settings, const std::string& sensorId) const {
  // Any change in sample rate, gain, ratiometric mode or sensor identity throws before x is even
  // looked at.
  if (!(settings.sampleRate == settings_.sampleRate) || settings.gain != settings_.gain ||
      settings.ratiometric != settings_.ratiometric || sensorId != sensorId_)
    throw std::runtime_error("Calibration conditions are stale");
  // Both ends of the table are inside the range.
  if (!std::isfinite(x) || x < points_.front().input || x > points_.back().input)
    throw std::out_of_range("Outside calibrated range");
  // This finds the first point whose input is not below x. Only x equal to the first input lands
  // on begin and returns that point's value. Points (0, 0) and (100, 50) with x = 40: 0 +
  // 50·40/100 = 20.
  const auto upper = std::lower_bound(points_.begin(), points_.end(), x,
                                      [](const CalibrationPoint& p, double value) { return p.input < value; });
  if (upper == points_.begin()) return upper->value;
  const CalibrationPoint& a = *(upper - 1);
  const CalibrationPoint& b = *upper;
  return a.value + (b.value - a.value) * (x - a.input) / (b.input - a.input);
}

bool PortableLoadingCalibration::hasIndependentOutput() const {
  // True when scaleId starts with "multipoint/".
  return scaleId.size() >= kIndependentOutputPrefix.size() && scaleId.starts_with(kIndependentOutputPrefix);
}

}  // namespace halvik
