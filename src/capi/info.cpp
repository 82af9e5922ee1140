// Device information: the instrument's identity and a summary of the session's state.
#include <optional>

#include "capi/entry.h"
#include "capi/session.h"
#include "halvik_daq.h"
#include "vx3600/protocol/instrument.h"

namespace {

// Fixed identity reported for simulated sessions in place of an instrument's.
constexpr const char* kSimulatorModel = "VX3600-SIM";
// The simulated instrument is a VX3600 of the same vendor.
constexpr std::string_view kSimulatorVendor = halvik::vx3600::kVendor;
constexpr const char* kSimulatorSerial = "SIM-0001";

}  // namespace

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_info(HalvikDaqHandle handle,
                                                                   HalvikDaqDeviceInfo* out_info) {
  return halvik::capi::sessionEntry(handle, {{out_info, "out_info"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    // Both locks are taken in the control-then-data order that start uses, so running,
    // readerStatus, tareOffset and the settings are read from one moment.
    std::lock_guard<std::mutex> data(s.dataMutex);
    *out_info = HalvikDaqDeviceInfo{};
    HalvikDaqDeviceInfo info{};
    halvik::capi::copyTextField(info.resource, s.resource);
    halvik::capi::copyTextField(info.unit, s.unitText);
    // Simulated sessions report no TEDS, calibration or preheat flags; they stay 0.
    if (s.simulated) {
      halvik::capi::copyTextField(info.model, kSimulatorModel);
      halvik::capi::copyTextField(info.vendor, kSimulatorVendor);
      halvik::capi::copyTextField(info.serial, kSimulatorSerial);
      info.firmware_major = 1;
      info.firmware_minor = 0;
      info.firmware_patch = 1;
    } else {
      // Without a stored identity, the model, vendor and serial stay empty and the firmware
      // version stays 0.0.0.
      if (s.identity) {
        halvik::capi::copyTextField(info.model, s.identity->model);
        halvik::capi::copyTextField(info.vendor, s.identity->vendor);
        halvik::capi::copyTextField(info.serial, s.identity->serial);
        info.firmware_major = s.identity->firmwareMajor;
        info.firmware_minor = s.identity->firmwareMinor;
        info.firmware_patch = s.identity->firmwarePatch;
      }
      // Flags the source keeps from its last status; nothing is sent to the instrument.
      info.teds_present = s.source->tedsPresent() ? 1 : 0;
      info.portable_calibration_stored =
          s.source->supportsPortableCalibration() && s.source->portableCalibration().has_value() ? 1 : 0;
      info.excitation_preheat_supported = s.source->supportsExcitationPreheat() ? 1 : 0;
      info.excitation_preheat_enabled = s.source->excitationPreheatEnabled() ? 1 : 0;
    }
    info.simulated = s.simulated ? 1 : 0;
    // This is the same test start uses: a reader that failed counts as not streaming even while
    // running is still true.
    info.streaming = s.running && s.readerStatus == HALVIK_DAQ_OK ? 1 : 0;
    info.active_scaling = static_cast<std::uint8_t>(s.activeScaling);
    info.gain = s.channel.settings.gain;
    info.sample_rate_hz = s.channel.settings.sampleRate.hertz();
    info.tare_offset = s.tareOffset;
    *out_info = info;
    return HALVIK_DAQ_OK;
  });
}

}  // extern "C"
