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

int runTeds(Args& args) {
  const auto port = args.text("port");
  const bool apply = args.flag("apply");
  if (!args.finish()) return kExitUsage;
  Session session;
  if (const int rc = openSession(port, session); rc != kExitOk) return rc;

  HalvikDaqTedsInfo teds{};
  HalvikDaqStatus st = halvik_daq_read_teds(session.get(), &teds);
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_read_teds", st);
  printTeds(teds);
  if (!apply) return kExitOk;

  st = halvik_daq_apply_teds(session.get());
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_apply_teds", st);
  HalvikDaqDeviceInfo info{};
  st = halvik_daq_get_info(session.get(), &info);
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_info", st);
  std::printf("applied: the TEDS nameplate scales this session's values, unit %s\n", info.unit);
  std::printf("(the nameplate is not stored in the instrument; it ends with the session)\n");
  return kExitOk;
}

constexpr Command kTedsCommands[] = {
    {"teds", "[--port NAME|USB-SERIAL] [--apply]",
     "read the sensor's TEDS; --apply makes its nameplate the session's for this run", runTeds},
};

}  // namespace

std::span<const Command> tedsCommands() { return kTedsCommands; }

}  // namespace cli
