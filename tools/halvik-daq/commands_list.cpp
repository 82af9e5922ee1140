// halvik-daq list: the instruments attached to USB.
#include <cstdio>
#include <vector>

#include "cli.h"

namespace cli {
namespace {

int runList(const Invocation& call) {
  std::uint32_t count = 0;
  HalvikDaqStatus st = halvik_daq_discover(nullptr, 0, &count);
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "looking for instruments on USB", st);
  // An instrument plugged in between the two calls is left for the next listing.
  std::vector<HalvikDaqDeviceEntry> entries(count);
  if (count > 0 && (st = halvik_daq_discover(entries.data(), count, &count)) != HALVIK_DAQ_OK) {
    return reportFailure(call.command, "looking for instruments on USB", st);
  }
  if (count < entries.size()) entries.resize(count);
  if (entries.empty()) {
    std::fprintf(stderr, "no HALVIK VX3600 found on USB\n");
    return kExitOk;
  }
  for (const HalvikDaqDeviceEntry& e : entries) std::printf("%s\t%s\n", e.port, e.usb_serial);
  return kExitOk;
}

constexpr Command kListCommands[] = {
    {{kProgram, "list", "list the instruments attached to USB, one per line: port, TAB, USB serial", {}, {},
      "An instrument's USB serial keeps finding it when the system gives it another port:\n"
      "pass it to --port.\n"},
     runList},
};

}  // namespace

std::span<const Command> listCommands() { return kListCommands; }

}  // namespace cli
