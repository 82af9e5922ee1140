// Sample rate, sensor nameplate, scaling mode and excitation preheat of the served channel.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "capi/entry.h"
#include "capi/session.h"
#include "core/scale_model.h"
#include "halvik_daq.h"

namespace {

// A caller's rate this close to a supported rate selects it (rates such as 4799.96 from a UI).
constexpr double kRateMatchToleranceHz = 0.05;

// Takes only dataMutex, the lock start uses for running; callers here already hold controlMutex,
// which keeps the control-then-data order that start and get_info also follow.
bool isRunning(HalvikDaqSession& s) {
  std::lock_guard<std::mutex> data(s.dataMutex);
  return s.running;
}

// The sensor serial text as a 32-bit number; 0 when absent or not a plain decimal number.
std::uint32_t parseSensorSerial(const std::string& text) {
  // 0 doubles as "no serial": get_sensor reports it for an absent text, and set_sensor sends no
  // serial when it is given 0.
  if (text.empty() || text == "unknown") return 0;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // The whole text must be digits that fit 32 bits: "12345" gives 12345, "12a" stops at 'a' and
  // gives 0, "4294967296" overflows and gives 0, and from_chars rejects a leading sign or space.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_sample_rate(HalvikDaqHandle handle,
                                                                          double* out_rate_hz) {
  return halvik::capi::sessionEntry(handle, {{out_rate_hz, "out_rate_hz"}},
                                    [&](HalvikDaqSession& s) -> HalvikDaqStatus {
                                      std::lock_guard<std::mutex> control(s.controlMutex);
                                      *out_rate_hz = s.channel.settings.sampleRate.hertz();
                                      return HALVIK_DAQ_OK;
                                    });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_supported_rates(HalvikDaqHandle handle,
                                                                              double* out_rates,
                                                                              std::uint32_t capacity,
                                                                              std::uint32_t* out_count) {
  // Only out_count is required, so a null out_rates or a zero capacity just reports the count.
  // With three supported rates and capacity 2, two are written, *out_count is 3 and
  // BUFFER_TOO_SMALL is returned.
  return halvik::capi::sessionEntry(handle, {{out_count, "out_count"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    std::vector<double> rates;
    rates.reserve(s.channel.supportedRates.size());
    for (const halvik::SampleRate& rate : s.channel.supportedRates) rates.push_back(rate.hertz());
    return halvik::capi::copyCountedArray(rates, out_rates, capacity, out_count,
                                          "Rate buffer smaller than session supported rate count");
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_sample_rate(HalvikDaqHandle handle, double rate_hz) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    // Written as a negation so that NaN, whose comparisons are all false, is rejected along with
    // infinities, zero and negatives.
    if (!(std::isfinite(rate_hz) && rate_hz > 0.0)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "Sample rate must be a positive number");
    }
    std::lock_guard<std::mutex> control(s.controlMutex);
    // controlMutex stays held from this check through configure, so a start, which also takes it
    // first, cannot begin in between.
    if (isRunning(s)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE, "Stop acquisition before changing sample rate");
    }
    std::optional<halvik::SampleRate> match;
    // The first rate in supportedRates within 0.05 Hz wins: 4799.96 is 0.04 from 4800 and selects
    // it, while 4799.9 is 0.1 away and is refused.
    for (const halvik::SampleRate& rate : s.channel.supportedRates) {
      if (std::fabs(rate.hertz() - rate_hz) <= kRateMatchToleranceHz) {
        match = rate;
        break;
      }
    }
    if (!match) {
      return halvik::capi::setError(
          HALVIK_DAQ_ERROR_INVALID_ARGUMENT,
          "Unsupported sample rate for this session; query halvik_daq_get_supported_rates(handle, ...)");
    }
    // The copy carries the other settings unchanged. The session's own settings are only replaced
    // by refreshChannelsAndScale after configure returned, so a throwing configure leaves them as
    // they were.
    halvik::InputSettings settings = s.channel.settings;
    settings.sampleRate = *match;
    s.source->configure(s.channelId, settings);
    s.refreshChannelsAndScale();
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_sensor(HalvikDaqHandle handle,
                                                                     HalvikDaqSensorConfig* out_config) {
  return halvik::capi::sessionEntry(handle, {{out_config, "out_config"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    HalvikDaqSensorConfig config{};
    // When sensorOverride is set, it is reported in place of the channel's bridge nameplate;
    // sensor type and serial still come from the channel.
    const std::optional<halvik::BridgeSensorSettings>& nameplate =
        s.sensorOverride ? s.sensorOverride : s.channel.sensor.bridge;
    // An absent or unconfigured nameplate yields an all-zero config with configured 0.
    if (nameplate && nameplate->configured) {
      config.configured = 1;
      config.unit_code = nameplate->unit;
      config.sensor_type = static_cast<std::uint8_t>(s.channel.sensor.sensorType);
      config.serial_number = parseSensorSerial(s.channel.sensor.serialNumber);
      config.sensitivity = nameplate->sensitivity;
      config.range = nameplate->range;
    }
    *out_config = config;
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_sensor(HalvikDaqHandle handle,
                                                                     const HalvikDaqSensorConfig* config) {
  return halvik::capi::sessionEntry(handle, {{config, "config"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    if (isRunning(s)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE,
                                    "Stop acquisition before updating sensor parameters");
    }
    halvik::BridgeSensorSettings settings;
    settings.unit = config->unit_code;
    settings.sensitivity = config->sensitivity;
    settings.range = config->range;
    // Configured when the caller says so, or when a nonzero sensitivity comes with a positive
    // range: flag 0 with sensitivity 2.0 and range 50 counts as configured, but sensitivity 2.0
    // with range 0 does not.
    settings.configured = config->configured != 0 || (config->sensitivity != 0.0 && config->range > 0.0);
    // Checked before anything is sent to the source.
    halvik::validateSensorSettings(settings);

    std::optional<std::uint32_t> serial;
    // A serial of 0 is passed as no serial at all, so 0 itself can never be written.
    if (config->serial_number != 0) serial = config->serial_number;
    s.source->configureSensor(s.channelId, settings, serial);
    // Only once the instrument took the new nameplate does a TEDS nameplate stop counting, so a
    // refused nameplate leaves what get_sensor reports and the scale in force in agreement.
    s.sensorOverride.reset();
    s.sensorOverrideUnitText.clear();
    s.refreshChannelsAndScale();
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_scaling_mode(HalvikDaqHandle handle,
                                                                           HalvikDaqScalingMode* out_mode) {
  return halvik::capi::sessionEntry(handle, {{out_mode, "out_mode"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    // Reports activeScaling, kept under dataMutex, rather than scalingMode, the field that
    // set_scaling_mode writes under controlMutex.
    std::lock_guard<std::mutex> data(s.dataMutex);
    *out_mode = static_cast<HalvikDaqScalingMode>(s.activeScaling);
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_scaling_mode(HalvikDaqHandle handle,
                                                                           HalvikDaqScalingMode mode) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    const auto requested = static_cast<std::uint32_t>(mode);
    // Through the unsigned cast, a negative mode such as -1 becomes 4294967295 and also fails this
    // test, which leaves only 0 to 3.
    if (requested >= 4) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "Invalid HalvikDaqScalingMode value");
    }
    std::lock_guard<std::mutex> control(s.controlMutex);
    // There is no running check, so the mode may change during acquisition. If
    // refreshChannelsAndScale throws, the mode held before the call is put back, and then the
    // exception goes on to be translated.
    const std::int32_t previous = s.scalingMode;
    s.scalingMode = static_cast<std::int32_t>(requested);
    try {
      s.refreshChannelsAndScale();
    } catch (...) {
      s.scalingMode = previous;
      throw;
    }
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_excitation_preheat(HalvikDaqHandle handle,
                                                                                 std::int32_t enabled) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    // There are three outcomes. A source that supports preheat applies it. A simulated session
    // without that support accepts the call as a no-op. Any other session gets UNSUPPORTED.
    if (s.source->supportsExcitationPreheat()) {
      s.source->setExcitationPreheat(enabled != 0);
      return HALVIK_DAQ_OK;
    }
    if (s.simulated) return HALVIK_DAQ_OK;
    return halvik::capi::setError(HALVIK_DAQ_ERROR_UNSUPPORTED, "Device firmware does not support excitation preheat");
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_excitation_preheat(HalvikDaqHandle handle,
                                                                                 std::int32_t* out_enabled) {
  return halvik::capi::sessionEntry(handle, {{out_enabled, "out_enabled"}},
                                    [&](HalvikDaqSession& s) -> HalvikDaqStatus {
                                      std::lock_guard<std::mutex> control(s.controlMutex);
                                      *out_enabled = s.source->excitationPreheatEnabled() ? 1 : 0;
                                      return HALVIK_DAQ_OK;
                                    });
}

}  // extern "C"
