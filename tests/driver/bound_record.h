// A portable calibration record bound to the default emulator: nameplate 1000 N at 2 mV/V,
// sensor serial 20240117, gain 32, ratiometric, electrical table 7. Tests choose the points and
// the scale id.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/records.h"

namespace driver_test {

inline halvik::PortableLoadingCalibration recordBoundToDefaultEmulator(
    std::vector<halvik::CalibrationPoint> points, std::string scaleId) {
  halvik::PortableLoadingCalibration r;
  r.points = std::move(points);
  r.sensor = {4, 2.0, 1000.0, true};
  r.sensorSerial = "20240117";
  r.scaleId = std::move(scaleId);
  r.electricalTableId = 7;
  r.gain = 32;
  r.direction = 1;
  r.wiring = 0;
  r.ratiometric = true;
  r.boundToInstrument = true;
  return r;
}

}  // namespace driver_test
