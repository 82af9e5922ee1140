// halvik-daq teds: the sensor's TEDS summary, and making its nameplate the session's.
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "instrument.h"

namespace cli {
namespace {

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
  if (t.bridge_type == HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE) {
    std::printf("bridge template: none\n");
    return;
  }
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

int runTeds(const Invocation& call) {
  const SessionChoice choice = sessionChoice(call.args);
  const bool apply = call.args.has("apply");
  Session session;
  if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;

  HalvikDaqTedsInfo teds{};
  HalvikDaqStatus st = halvik_daq_read_teds(session.get(), &teds);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the TEDS", st);
  printTeds(teds);
  if (!apply) return kExitOk;

  st = halvik_daq_apply_teds(session.get());
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "applying the TEDS nameplate", st);
  HalvikDaqDeviceInfo info{};
  st = halvik_daq_get_info(session.get(), &info);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "reading the device information", st);
  std::printf("applied: the TEDS nameplate scales this session's values, unit %s\n", info.unit);
  std::printf("(the nameplate is not stored in the instrument; it ends with the session)\n");
  return kExitOk;
}

constexpr Option kTedsOptions[] = {
    kPortOption,
    kSimulatorOption,
    {"apply", 0, Takes::Nothing, "", "make the TEDS nameplate the session's (not stored in the instrument)"},
};

constexpr Command kTedsCommands[] = {
    {{kProgram, "teds", "read the sensor's TEDS; --apply makes its nameplate the session's for this run",
      kTedsOptions, {}, ""},
     runTeds},
};

}  // namespace

std::span<const Command> tedsCommands() { return kTedsCommands; }

}  // namespace cli
