// halvik-daq info and halvik-daq sensor: the session's identity and the bridge sensor nameplate.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "instrument.h"

namespace cli {
namespace {

const char* scalingName(unsigned active) {
  switch (active) {
    case HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE: return "nameplate";
    case HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION: return "portable calibration";
    case HALVIK_DAQ_ACTIVE_SCALING_RAW: return "raw";
    default: return "unknown";
  }
}

const char* yesNo(std::uint8_t v) { return v ? "yes" : "no"; }

void printSensor(const HalvikDaqSensorConfig& c) {
  if (!c.configured) {
    std::printf("sensor: not configured\n");
    return;
  }
  std::printf("sensor unit: %s (code %u)\n", halvik_daq_unit_symbol(c.unit_code), static_cast<unsigned>(c.unit_code));
  std::printf("sensitivity: %.9g mV/V\n", c.sensitivity);
  std::printf("range: %.9g %s\n", c.range, halvik_daq_unit_symbol(c.unit_code));
  std::printf("sensor type: %u\n", static_cast<unsigned>(c.sensor_type));
  if (c.serial_number != 0) std::printf("sensor serial: %u\n", static_cast<unsigned>(c.serial_number));
}

int runInfo(Args& args) {
  const auto port = args.text("port");
  if (!args.finish()) return kExitUsage;
  Session session;
  if (const int rc = openSession(port, session); rc != kExitOk) return rc;
  HalvikDaqDeviceInfo i{};
  HalvikDaqStatus st = halvik_daq_get_info(session.get(), &i);
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_info", st);
  std::printf("resource: %s\n", i.resource);
  std::printf("model: %s\n", i.model);
  std::printf("vendor: %s\n", i.vendor);
  std::printf("serial: %s\n", i.serial);
  std::printf("firmware: %u.%u.%u\n", static_cast<unsigned>(i.firmware_major), static_cast<unsigned>(i.firmware_minor),
              static_cast<unsigned>(i.firmware_patch));
  std::printf("simulated: %s\n", yesNo(i.simulated));
  std::printf("sample rate: %.9g Hz\n", i.sample_rate_hz);
  std::printf("gain: %u\n", static_cast<unsigned>(i.gain));
  std::printf("unit: %s\n", i.unit);
  std::printf("scaling: %s\n", scalingName(i.active_scaling));
  std::printf("tare offset: %.9g\n", i.tare_offset);
  std::printf("TEDS present: %s\n", yesNo(i.teds_present));
  std::printf("portable calibration stored: %s\n", yesNo(i.portable_calibration_stored));
  std::printf("excitation preheat: %s\n",
              i.excitation_preheat_supported ? (i.excitation_preheat_enabled ? "on" : "off") : "not supported");
  HalvikDaqSensorConfig sensor{};
  st = halvik_daq_get_sensor(session.get(), &sensor);
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_sensor", st);
  printSensor(sensor);
  return kExitOk;
}

int runSensor(Args& args) {
  const auto port = args.text("port");
  const auto unit = args.text("unit");
  const auto sensitivity = args.number("sensitivity");
  const auto range = args.number("range");
  const auto serial = args.count("serial");
  const auto action = args.positional();
  if (!args.finish()) return kExitUsage;

  const bool set = action && *action == "set";
  if (action && !set && *action != "show") return usageFailure("sensor", "unknown action \"" + *action + "\"");
  if (!set && (unit || sensitivity || range || serial)) {
    return usageFailure("sensor", "--unit, --sensitivity, --range and --serial belong to `sensor set`");
  }
  std::optional<unsigned> unitCode;
  if (set) {
    if (!unit || !sensitivity || !range) {
      return usageFailure("sensor", "`sensor set` needs --unit, --sensitivity and --range");
    }
    unitCode = parseUnit(*unit);
    if (!unitCode) return usageFailure("sensor", "--unit takes a unit code or symbol (see `halvik-daq units`)");
  }

  Session session;
  if (const int rc = openSession(port, session); rc != kExitOk) return rc;
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  if (set) {
    HalvikDaqSensorConfig config{};
    config.configured = 1;
    config.unit_code = static_cast<std::uint8_t>(*unitCode);
    config.sensitivity = *sensitivity;
    config.range = *range;
    config.serial_number = serial.value_or(0);
    if ((st = halvik_daq_set_sensor(session.get(), &config)) != HALVIK_DAQ_OK) {
      return reportFailure("halvik_daq_set_sensor", st);
    }
    if (!port) std::fprintf(stderr, "note: the simulator keeps the nameplate only for this command's session\n");
  }
  HalvikDaqSensorConfig sensor{};
  if ((st = halvik_daq_get_sensor(session.get(), &sensor)) != HALVIK_DAQ_OK) {
    return reportFailure("halvik_daq_get_sensor", st);
  }
  printSensor(sensor);
  HalvikDaqDeviceInfo i{};
  if ((st = halvik_daq_get_info(session.get(), &i)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_info", st);
  std::printf("scaling: %s, values in %s\n", scalingName(i.active_scaling), i.unit);
  return kExitOk;
}

constexpr Command kSensorCommands[] = {
    {"info", kPortUsage, "show the instrument's identity and the session's state (the simulator when no --port)",
     runInfo},
    {"sensor", "[show | set --unit CODE|SYMBOL --sensitivity MV_PER_V --range R [--serial N]] [--port NAME|USB-SERIAL]",
     "show or set the bridge sensor nameplate (the simulator when no --port)", runSensor},
};

}  // namespace

std::span<const Command> sensorCommands() { return kSensorCommands; }

}  // namespace cli
