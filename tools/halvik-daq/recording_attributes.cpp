/*
 * Turns an instrument's state read through the C interface, the run's start time and the
 * statistics into named attributes, and derives group names and chunk sizes for the file writer.
 * describeInstrument makes all three reads before writing to `out`, so a failed read leaves the
 * description as it was. A nameplate that is not configured or a TEDS that is not valid
 * contributes only its flag attribute, and a TEDS without a bridge type contributes only its
 * identity.
 */
#include "recording_attributes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "instrument.h"
#include "recording_metadata.h"

namespace cli {
namespace {

std::string firmwareText(const HalvikDaqDeviceInfo& info) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u", static_cast<unsigned>(info.firmware_major),
                static_cast<unsigned>(info.firmware_minor), static_cast<unsigned>(info.firmware_patch));
  return text;
}

void addNameplate(std::vector<Attribute>& a, const HalvikDaqSensorConfig& s) {
  // The flag is always stored, so readers can tell "no nameplate" apart from a missing attribute.
  a.push_back({"nameplate_configured", s.configured != 0});
  if (s.configured == 0) return;
  a.push_back({"nameplate_unit", std::string(halvik_daq_unit_symbol(s.unit_code))});
  a.push_back({"nameplate_unit_code", std::uint64_t{s.unit_code}});
  a.push_back({"nameplate_sensor_type", std::uint64_t{s.sensor_type}});
  a.push_back({"nameplate_serial", std::uint64_t{s.serial_number}});
  a.push_back({"nameplate_sensitivity_mV_per_V", s.sensitivity});
  a.push_back({"nameplate_range", s.range});
}

void addTeds(std::vector<Attribute>& a, const HalvikDaqTedsInfo& t) {
  a.push_back({"teds_valid", t.valid != 0});
  if (t.valid == 0) return;
  a.push_back({"teds_template", std::uint64_t{t.template_id}});
  a.push_back({"teds_manufacturer_id", std::uint64_t{t.manufacturer_id}});
  a.push_back({"teds_model_number", std::uint64_t{t.model_number}});
  a.push_back({"teds_serial_number", std::uint64_t{t.serial_number}});
  // Without a bridge type, the measurement fields that follow are left out.
  if (t.bridge_type == HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE) return;
  a.push_back({"teds_bridge_type", std::uint64_t{t.bridge_type}});
  a.push_back({"teds_unit", std::string(t.unit_symbol)});
  a.push_back({"teds_unit_code", std::uint64_t{t.unit_code}});
  a.push_back({"teds_range", t.range});
  a.push_back({"teds_sensitivity_mV_per_V", t.sensitivity});
  a.push_back({"teds_impedance_ohm", t.impedance});
  a.push_back({"teds_excitation_V", t.excitation_nominal});
  a.push_back({"teds_calibration_date", std::string(t.calibration_date)});
  a.push_back({"teds_manufacturer", std::string(t.manufacturer)});
  a.push_back({"teds_model", std::string(t.model)});
}

}  // namespace

HalvikDaqStatus describeInstrument(HalvikDaqHandle handle, InstrumentDescription& out, std::string& action) {
  HalvikDaqDeviceInfo info{};
  HalvikDaqStatus st = halvik_daq_get_info(handle, &info);
  if (st != HALVIK_DAQ_OK) {
    action = "reading the device information";
    return st;
  }
  HalvikDaqSensorConfig sensor{};
  if ((st = halvik_daq_get_sensor(handle, &sensor)) != HALVIK_DAQ_OK) {
    action = "reading the sensor nameplate";
    return st;
  }
  HalvikDaqTedsInfo teds{};
  // The TEDS is only read when the instrument reports one, and addTeds is skipped otherwise, so
  // the zeroed struct is never stored.
  if (info.teds_present != 0 && (st = halvik_daq_read_teds(handle, &teds)) != HALVIK_DAQ_OK) {
    action = "reading the TEDS";
    return st;
  }

  out.serial = info.serial;
  out.unit = info.unit;
  out.sampleRateHz = info.sample_rate_hz;
  std::vector<Attribute>& a = out.attributes;
  // Cleared so that reusing a description does not append a second set of attributes.
  a.clear();
  a.push_back({"resource", std::string(info.resource)});
  a.push_back({"model", std::string(info.model)});
  a.push_back({"vendor", std::string(info.vendor)});
  a.push_back({"serial", std::string(info.serial)});
  a.push_back({"firmware", firmwareText(info)});
  a.push_back({"simulated", info.simulated != 0});
  a.push_back({"sample_rate_hz", info.sample_rate_hz});
  a.push_back({"unit", std::string(info.unit)});
  a.push_back({"scaling", std::string(scalingName(info.active_scaling))});
  a.push_back({"scale_source", std::string(scaleSourceText(scaleSource(info, sensor)))});
  a.push_back({"gain", std::uint64_t{info.gain}});
  a.push_back({"excitation_preheat", info.excitation_preheat_enabled != 0});
  a.push_back({"tare_offset", info.tare_offset});
  addNameplate(a, sensor);
  a.push_back({"teds_present", info.teds_present != 0});
  if (info.teds_present != 0) addTeds(a, teds);
  return HALVIK_DAQ_OK;
}

std::vector<Attribute> startAttributes(std::chrono::system_clock::time_point start) {
  // Seconds since the epoch as a double, keeping the sub-second part in the fraction.
  const double unix = std::chrono::duration<double>(start.time_since_epoch()).count();
  return {
      {"start_utc", utcTimestamp(start)},
      {"start_unix_time_s", unix},
      {"sdk_version", std::string(halvik_daq_sdk_version())},
  };
}

std::vector<Attribute> recordingAttributes(std::chrono::system_clock::time_point start,
                                           const std::vector<std::string>& groups) {
  std::vector<Attribute> a = startAttributes(start);
  a.push_back({"recorder", std::string("halvik-daq record")});
  a.push_back({"instruments", groups});
  a.push_back({"time_origin", std::string("time_s of every instrument counts from start_utc, on one host clock")});
  return a;
}

std::vector<Attribute> statsAttributes(const InstrumentStats& s) {
  return {
      {"samples_written", s.samplesWritten},
      {"samples_received", s.samplesReceived},
      {"samples_dropped", s.samplesDropped},
      {"samples_invalid", s.samplesInvalid},
      {"samples_lost_by_recorder", s.samplesLostByRecorder},
      {"samples_after_end", s.samplesAfterEnd},
      {"gaps", s.gaps},
      {"time_offset_s", s.timeOffsetSeconds},
      {"start_call_s", s.startCallSeconds},
      {"failure_status", std::int64_t{s.failureStatus}},
  };
}

std::vector<std::string> groupNames(std::span<const std::string> serials) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const std::string& serial : serials) {
    std::string base;
    // Example: the serial "HV 36/A" becomes "HV_36_A".
    for (const char c : serial) {
      const bool plain =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      base += plain ? c : '_';
    }
    if (base.empty()) base = "instrument";
    std::string name = base;
    // Example: the serials "A_2", "A", "A" give "A_2", "A", "A_3", because the third tries "A" and
    // then "A_2" before finding a free name.
    for (int n = 2; used.count(name) != 0; ++n) name = base + "_" + std::to_string(n);
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

std::uint64_t chunkSamples(double sampleRateHz) {
  // A rate that is not finite or is negative gives a quarter of 0 or less, so the chunk stays at
  // 64.
  const double quarter = std::isfinite(sampleRateHz) ? sampleRateHz / 4 : 0.0;
  std::uint64_t chunk = 64;
  while (chunk < 16384 && static_cast<double>(chunk * 2) <= quarter) chunk *= 2;
  return chunk;
}

}  // namespace cli
