// halvik-daq info and halvik-daq sensor: the session's identity and the bridge sensor nameplate.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "instrument.h"

namespace cli {
namespace {

const char* yesNo(std::uint8_t v) { return v ? "yes" : "no"; }

// Without a nameplate, prints one line, noting when the simulator's built-in scale applies. A
// serial number of 0 is treated as unset and not printed.
void printSensor(const HalvikDaqSensorConfig& c, const HalvikDaqDeviceInfo& info) {
  if (!c.configured) {
    const bool simulatorScale = scaleSource(info, c) == ScaleSource::SimulatorScale;
    std::printf("sensor: no nameplate set%s\n", simulatorScale ? " (the simulator's built-in scale is in force)" : "");
    return;
  }
  std::printf("sensor unit: %s (code %u)\n", halvik_daq_unit_symbol(c.unit_code), static_cast<unsigned>(c.unit_code));
  std::printf("sensitivity: %.9g mV/V\n", c.sensitivity);
  std::printf("range: %.9g %s\n", c.range, halvik_daq_unit_symbol(c.unit_code));
  std::printf("sensor type: %u\n", static_cast<unsigned>(c.sensor_type));
  if (c.serial_number != 0) std::printf("sensor serial: %u\n", static_cast<unsigned>(c.serial_number));
}

int runInfo(const Invocation& call) {
  const SessionChoice choice = sessionChoice(call.args);
  Session session;
  // A failed open returns its own exit code; the failure is reported inside openSession.
  if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;
  HalvikDaqDeviceInfo i{};
  HalvikDaqStatus st = halvik_daq_get_info(session.get(), &i);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the device information", st);
  // sessionRates reports its own status through `st`, checked on the next line.
  const std::vector<double> rates = sessionRates(session.get(), st);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "listing the session's rates", st);
  std::printf("resource: %s\n", i.resource);
  std::printf("model: %s\n", i.model);
  std::printf("vendor: %s\n", i.vendor);
  std::printf("serial: %s\n", i.serial);
  std::printf("firmware: %u.%u.%u\n", static_cast<unsigned>(i.firmware_major), static_cast<unsigned>(i.firmware_minor),
              static_cast<unsigned>(i.firmware_patch));
  std::printf("simulated: %s\n", yesNo(i.simulated));
  std::printf("sample rate: %.9g Hz\n", i.sample_rate_hz);
  std::printf("supported rates:");
  for (const double hz : rates) std::printf(" %g", hz);
  std::printf(" Hz\n");
  std::printf("gain: %u\n", static_cast<unsigned>(i.gain));
  HalvikDaqSensorConfig sensor{};
  st = halvik_daq_get_sensor(session.get(), &sensor);
  // The nameplate is read after the identity lines are printed, so a failure here follows partial
  // output.
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the sensor nameplate", st);
  std::printf("unit: %s\n", i.unit);
  // The account depends on both the device information and the nameplate, which is why it waits
  // for the sensor read.
  std::printf("scaling: %s\n", scalingAccount(i, sensor).c_str());
  std::printf("tare offset: %.9g\n", i.tare_offset);
  std::printf("TEDS present: %s\n", yesNo(i.teds_present));
  std::printf("portable calibration stored: %s\n", yesNo(i.portable_calibration_stored));
  std::printf("excitation preheat: %s\n",
              i.excitation_preheat_supported ? (i.excitation_preheat_enabled ? "on" : "off") : "not supported");
  printSensor(sensor, i);
  return kExitOk;
}

int runSensor(const Invocation& call) {
  const Arguments& args = call.args;
  const SessionChoice choice = sessionChoice(args);
  const auto unit = args.text("unit");
  const auto sensitivity = args.number("sensitivity");
  const auto range = args.number("range");
  const auto serial = args.count("serial");
  // Only the first operand is used, and it defaults to "show".
  const std::string action = args.operands().empty() ? "show" : args.operands()[0];

  const bool set = action == "set";
  if (!set && action != "show") throw UsageError("unknown action \"" + action + "\" (show or set)");
  // Value options given with show are refused rather than ignored.
  if (!set && (unit || sensitivity || range || serial)) {
    throw UsageError("--unit, --sensitivity, --range and --serial belong to `sensor set`");
  }
  std::optional<unsigned> unitCode;
  if (set) {
    if (!unit || !sensitivity || !range) throw UsageError("`sensor set` needs --unit, --sensitivity and --range");
    unitCode = parseUnit(*unit);
    if (!unitCode) throw UsageError("--unit takes a unit code or symbol (see `halvik-daq units`), got \"" + *unit + "\"");
    // Serial numbers are stored as 32 bits, so anything above UINT32_MAX (4294967295) is refused
    // before the cast.
    if (serial && *serial > UINT32_MAX) throw UsageError("--serial takes a number up to 4294967295");
  }

  Session session;
  // All argument checks above run before the session opens, so a usage error never reaches the
  // instrument.
  if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  if (set) {
    HalvikDaqSensorConfig config{};
    config.configured = 1;
    config.unit_code = static_cast<std::uint8_t>(*unitCode);
    config.sensitivity = *sensitivity;
    config.range = *range;
    // Defaults to 0, which printSensor then omits.
    config.serial_number = static_cast<std::uint32_t>(serial.value_or(0));
    if ((st = halvik_daq_set_sensor(session.get(), &config)) != HALVIK_DAQ_OK) {
      return reportFailure(call.command, "setting the sensor nameplate", st);
    }
    HalvikDaqDeviceInfo i{};
    // A failed information read here only skips the simulator note; it is not reported.
    if (halvik_daq_get_info(session.get(), &i) == HALVIK_DAQ_OK && i.simulated) {
      std::fprintf(stderr, "note: the simulator keeps the nameplate only for this command's session\n");
    }
  }
  // The nameplate is always read back from the session, so after `set` the printed values are what
  // the session holds.
  HalvikDaqSensorConfig sensor{};
  if ((st = halvik_daq_get_sensor(session.get(), &sensor)) != HALVIK_DAQ_OK) {
    return reportFailure(call.command, "reading the sensor nameplate", st);
  }
  HalvikDaqDeviceInfo i{};
  if ((st = halvik_daq_get_info(session.get(), &i)) != HALVIK_DAQ_OK) {
    return reportFailure(call.command, "reading the device information", st);
  }
  printSensor(sensor, i);
  std::printf("scaling: %s\n", scalingAccount(i, sensor).c_str());
  return kExitOk;
}

constexpr Option kInfoOptions[] = {kPortOption, kSimulatorOption};

constexpr Option kSensorOptions[] = {
    kPortOption,
    kSimulatorOption,
    {"unit", 0, Takes::Value, "CODE|SYMBOL", "set: the nameplate's unit (see `halvik-daq units`)"},
    {"sensitivity", 0, Takes::Value, "MV_PER_V", "set: the sensitivity in mV/V"},
    {"range", 0, Takes::Value, "R", "set: the rated range in the nameplate's unit"},
    {"serial", 0, Takes::Value, "N", "set: the sensor's serial number (default 0)"},
};
// Optional operand (the false); an absent operand means show.
constexpr Operand kSensorOperands[] = {{"ACTION", "show (the default) or set", false}};

// Both commands share this table; sensorCommands exposes it.
constexpr Command kSensorCommands[] = {
    {{kProgram, "info", "show the instrument's identity, the session's state and its supported rates", kInfoOptions,
      {}, ""},
     runInfo},
    {{kProgram, "sensor", "show or set the bridge sensor nameplate", kSensorOptions, kSensorOperands,
      "Example: halvik-daq sensor set --unit kN --sensitivity 2 --range 5 --port /dev/ttyACM0\n"
      "The instrument stores the nameplate; the simulator keeps it only for the command's session.\n"},
     runSensor},
};

}  // namespace

std::span<const Command> sensorCommands() { return kSensorCommands; }

}  // namespace cli
