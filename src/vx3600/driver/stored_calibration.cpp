// The user loading calibration kept in the instrument: write with read-back, recall, raw table read.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/calibration.h"
#include "vx3600/driver/source.h"

namespace halvik::vx3600 {
namespace {

constexpr double kStoredValueScale = 1000.0;  // the instrument keeps loads in thousandths
// recallCalibration accepts only kStateStored. readStoredCalibration counts either state as a
// valid table.
constexpr std::uint8_t kStateStored = 1;
constexpr std::uint8_t kStateStoredOther = 2;

// The points exactly as the instrument will store them.
std::vector<CalibrationPoint> quantised(const std::vector<CalibrationPoint>& points) {
  std::vector<CalibrationPoint> out;
  out.reserve(points.size());
  for (const CalibrationPoint& p : points) {
    // Inputs are rounded to whole codes and values to thousandths: {1234.6, 10.00049} becomes
    // {1235, 10.0}.
    out.push_back({std::round(p.input), std::round(p.value * kStoredValueScale) / kStoredValueScale});
  }
  return out;
}

// Negative values pass through int32, so the word carries the two's-complement pattern: -5 becomes
// 0xFFFFFFFB.
std::uint32_t storedWord(double value) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(value)); }

}  // namespace

// Steps in order: fit, quantise, revalidate, send begin, points and commit, and finally read back
// and compare.
void Source::saveCalibration(const std::vector<CalibrationPoint>& points, std::uint8_t direction) {
  if (streaming || direction < 1 || direction > 3) {
    throw std::logic_error("请先停止采集，并选择有效标定方向");
  }
  // The points from the fit are the ones quantised and stored, not the caller's raw list.
  const ScaleModel fitted = loadingScale(points, "device-user-calibration");
  // Only non-extended firmware has this point limit.
  if (!extendedCalibration && fitted.points.size() > kCalibrationMaxPoints) {
    throw std::logic_error("当前固件最多保存 10 点；双向每方向 6 点（共用零点）需要升级到 0.17.8");
  }
  const std::vector<CalibrationPoint> stored = quantised(fitted.points);
  // Rounding may make two neighbours equal: such a table could not be used once stored.
  loadingScale(stored, "validate-quantized");

  try {
    // Begin announces the point count and the direction before any point is sent.
    request(kOpBeginCalibration, static_cast<std::uint32_t>(stored.size()), direction);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // The value is sent as signed thousandths: 10.0 goes as 10000, and -0.5 goes as -500.
      request(kOpCalibrationPoint, static_cast<std::uint32_t>(i), storedWord(stored[i].input),
              static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(stored[i].value * kStoredValueScale))));
    }
    request(kOpCommitCalibration);
  } catch (...) {
    // The instrument then keeps its previous table.
    try {
      request(kOpAbortCalibration);
    } catch (...) {
    }
    throw;
  }

  // The read-back goes through recallCalibration, which also requires the stored gain and rate to
  // match the current settings. A save made while those no longer match therefore fails
  // verification.
  const std::vector<CalibrationPoint> readBack = recallCalibration();
  if (readBack.size() != stored.size()) throw std::runtime_error("标定写入后读回点数不一致");
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Both sides went through the same thousandths, so they compare exactly.
    if (readBack[i].input != stored[i].input || readBack[i].value != stored[i].value) {
      throw std::runtime_error("标定写入后读回内容不一致");
    }
  }
}

StoredCalibration Source::readCalibrationTable() {
  if (streaming) throw std::logic_error("请先停止采集再读取标定");
  // Extended-calibration firmware is read with its own opcode. Both replies decode into the same
  // table.
  return decodeCalibration(extendedCalibration ? request(kOpReadCalibration)
                                               : request(kOpReadCalibrationLegacy));
}

std::vector<CalibrationPoint> Source::recallCalibration() {
  const StoredCalibration table = readCalibrationTable();
  // A table is usable only in the stored state and when its gain and rate equal the ADC's current
  // ones.
  const bool usable = table.state == kStateStored && table.gain == adcChannel.settings.gain &&
                      SampleRate{table.rateMillihertz, 1000} == adcChannel.settings.sampleRate;
  if (!usable) throw std::runtime_error("设备没有有效标定，或标定条件已变化");
  std::vector<CalibrationPoint> out = table.points;
  // Stored thousandths become loads again: 10000 becomes 10.0.
  for (CalibrationPoint& p : out) p.value /= kStoredValueScale;
  return out;
}

DeviceCalibrationTable Source::readStoredCalibration() {
  const StoredCalibration table = readCalibrationTable();
  DeviceCalibrationTable out;
  out.valid = table.state == kStateStored || table.state == kStateStoredOther;
  out.code = table.code;
  out.gain = table.gain;
  out.option = table.option;
  out.sampleRate = SampleRate{table.rateMillihertz, 1000};
  // Unlike recallCalibration, this leaves the points in the instrument's stored units.
  out.points = table.points;
  return out;
}

}  // namespace halvik::vx3600
