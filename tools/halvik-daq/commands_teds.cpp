// halvik-daq teds: the sensor's TEDS summary, and making its nameplate the session's.
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "instrument.h"

namespace cli {
namespace {

// Prints the TEDS summary on stdout. Unsupported with no valid data reads as not available, other
// invalid results print their code, and a valid TEDS with no bridge template stops after the
// identity fields.
void printTeds(const HalvikDaqTedsInfo& t) {
  if (t.result == HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED && !t.valid) {
    std::printf("TEDS: not available on this session\n");
    return;
  }
  if (!t.valid) {
    std::printf("TEDS: none (result %u)\n", static_cast<unsigned>(t.result));
    return;
  }
  std::printf("TEDS: template %u\n", static_cast<unsigned>(t.template_id));
  std::printf("manufacturer id: %u\n", static_cast<unsigned>(t.manufacturer_id));
  std::printf("model number: %u\n", static_cast<unsigned>(t.model_number));
  std::printf("serial number: %u\n", static_cast<unsigned>(t.serial_number));
  // Without a bridge template the unit, range and bridge fields are not printed.
  if (t.bridge_type == HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE) {
    std::printf("bridge template: none\n");
    return;
  }
  // "unit" stands in when the symbol is empty.
  std::printf("unit: %s (code %u)\n", t.unit_symbol[0] != '\0' ? t.unit_symbol : "unit",
              static_cast<unsigned>(t.unit_code));
  std::printf("range: %.9g\n", t.range);
  std::printf("sensitivity: %.9g mV/V\n", t.sensitivity);
  std::printf("bridge type: %u\n", static_cast<unsigned>(t.bridge_type));
  std::printf("impedance: %.6g ohm\n", t.impedance);
  std::printf("excitation: %.6g V\n", t.excitation_nominal);
  std::printf("calibration date: %s\n", t.calibration_date);
  std::printf("manufacturer: %s\n", t.manufacturer);
  std::printf("model: %s\n", t.model);
}

// Reads and prints the TEDS; only with --apply does it apply the nameplate, read back the device
// information and sensor, and print the scaling they give.
int runTeds(const Invocation& call) {
  const SessionChoice choice = sessionChoice(call.args);
  const bool apply = call.args.has("apply");
  Session session;
  if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;

  HalvikDaqTedsInfo teds{};
  HalvikDaqStatus st = halvik_daq_read_teds(session.get(), &teds);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the TEDS", st);
  printTeds(teds);
  // Without --apply the session is only read, and ends unchanged.
  if (!apply) return kExitOk;

  // applyTeds reports its own failure; the read-backs below show what the session now uses.
  if (const int rc = applyTeds(call, session.get()); rc != kExitOk) return rc;
  HalvikDaqDeviceInfo info{};
  st = halvik_daq_get_info(session.get(), &info);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the device information", st);
  HalvikDaqSensorConfig sensor{};
  st = halvik_daq_get_sensor(session.get(), &sensor);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the sensor nameplate", st);
  std::printf("applied: scaling %s\n", scalingAccount(info, sensor, true).c_str());
  // The session, and the nameplate with it, end with this command: say how to keep using it.
  std::fprintf(stderr,
               "note: the TEDS nameplate applies to this command's session only, which ends now; it is not\n"
               "stored in the instrument. To acquire with it: halvik-daq stream --teds, or record --teds.\n");
  return kExitOk;
}

constexpr Option kTedsOptions[] = {
    kPortOption,
    kSimulatorOption,
    {"apply", 0, Takes::Nothing, "", "check that the TEDS nameplate applies, and show the scaling it gives"},
};

constexpr Command kTedsCommands[] = {
    {{kProgram, "teds", "read the sensor's TEDS; --apply checks that its nameplate applies", kTedsOptions, {},
      "--apply uses the nameplate for this command's session only, which ends with the command; the\n"
      "instrument does not store it. To acquire with it, give --teds to stream or record.\n"},
     runTeds},
};

}  // namespace

std::span<const Command> tedsCommands() { return kTedsCommands; }

}  // namespace cli
