// Reading a sensor's TEDS and using its nameplate for the session.
#include <mutex>
#include <string>

#include "capi/entry.h"
#include "capi/session.h"
#include "core/scale_model.h"
#include "core/teds_records.h"
#include "core/units.h"
#include "halvik_daq.h"

namespace {

// Reads running under dataMutex. Both callers already hold controlMutex, and a stop waits for that
// mutex, so acquisition cannot be stopped while they go on to use the source.
bool isRunning(HalvikDaqSession& s) {
  std::lock_guard<std::mutex> data(s.dataMutex);
  return s.running;
}

// A TEDS memory answered and was read.
bool tedsPresent(const halvik::TedsReadout& readout) { return readout.responded && readout.status == 0; }

// Points into the readout's own bridge template, so the pointer is good only while that readout
// lives. It is null when no TEDS memory answered, the read reported a nonzero status, there is no
// bridge template, or the template did not decode.
const halvik::TedsBridgeTemplate* validBridgeTemplate(const halvik::TedsReadout& readout) {
  if (!tedsPresent(readout) || !readout.bridge || !readout.bridge->decoded) return nullptr;
  return &*readout.bridge;
}

}  // namespace

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read_teds(HalvikDaqHandle handle,
                                                                    HalvikDaqTedsInfo* out_teds) {
  return halvik::capi::sessionEntry(handle, {{out_teds, "out_teds"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    if (isRunning(s)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE, "Stop acquisition before reading TEDS");
    }
    // Cleared contents with the no-bridge type are written out before the source is asked
    // anything. Every later way out, including an exception from readTeds, therefore leaves
    // out_teds defined.
    HalvikDaqTedsInfo info{};
    info.bridge_type = HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE;
    *out_teds = info;
    if (!s.source->supportsTeds()) {
      // A session without TEDS support still returns OK, with the result field saying why;
      // halvik_daq_apply_teds instead returns an error for the same case.
      out_teds->result = HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED;
      return HALVIK_DAQ_OK;
    }

    const halvik::TedsReadout readout = s.source->readTeds();
    // valid only means a memory answered and was read. result carries the readout status as it is,
    // and the bridge fields below stay at their cleared values unless a decoded bridge template is
    // present.
    info.valid = tedsPresent(readout) ? 1 : 0;
    info.result = readout.status;
    info.template_id = readout.templateId;
    info.manufacturer_id = readout.manufacturerId;
    info.model_number = readout.modelNumber;
    info.serial_number = readout.serialNumber;
    if (const halvik::TedsBridgeTemplate* bridge = validBridgeTemplate(readout)) {
      info.unit_code = bridge->unit;
      info.bridge_type = bridge->bridgeType;
      info.range = bridge->fullScale;
      info.sensitivity = bridge->sensitivity;
      info.impedance = bridge->impedance;
      info.excitation_nominal = bridge->excitationNominal;
      // When sensorUnit does not know the unit code, the symbol stays empty while unit_code is
      // still reported.
      if (const halvik::SensorUnit* unit = halvik::sensorUnit(bridge->unit)) {
        halvik::capi::copyTextField(info.unit_symbol, unit->symbol);
      }
      halvik::capi::copyTextField(info.calibration_date, bridge->calibrationDate);
      halvik::capi::copyTextField(info.manufacturer, bridge->manufacturerText);
      halvik::capi::copyTextField(info.model, bridge->modelText);
    }
    *out_teds = info;
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_apply_teds(HalvikDaqHandle handle) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    if (isRunning(s)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE, "Stop acquisition before applying TEDS");
    }
    if (!s.source->supportsTeds()) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_UNSUPPORTED, "TEDS is not available on this session");
    }
    const halvik::TedsReadout readout = s.source->readTeds();
    const halvik::TedsBridgeTemplate* bridge = validBridgeTemplate(readout);
    if (bridge == nullptr) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_NOT_FOUND,
                                    "No valid IEEE 1451.4 Template #33 TEDS sensor detected");
    }
    // Only the unit, the sensitivity and the full scale are taken into the override; the
    // nameplate's impedance and nominal excitation are not applied.
    halvik::BridgeSensorSettings settings;
    settings.unit = bridge->unit;
    settings.sensitivity = bridge->sensitivity;
    settings.range = bridge->fullScale;
    settings.configured = true;
    // This runs before any session field changes, so if it throws, the previous override and
    // scaling mode stay in force.
    halvik::validateSensorSettings(settings);

    const halvik::SensorUnit* unit = halvik::sensorUnit(bridge->unit);
    s.sensorOverride = settings;
    // An unknown unit code still gets a label: the literal text "unit".
    s.sensorOverrideUnitText = unit ? std::string(unit->symbol) : std::string("unit");
    s.scalingMode = halvik::capi::kScalingNameplate;
    // The override, its unit text and the scaling mode are all set before this refresh, so it sees
    // them together.
    s.refreshChannelsAndScale();
    return HALVIK_DAQ_OK;
  });
}

}  // extern "C"
