// Commands about the library itself and its tables: versions, sample rates, the units catalogue.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli.h"
#include "instrument.h"

namespace cli {
namespace {

int runVersion(const Invocation&) {
  const std::uint32_t abi = halvik_daq_abi_version();
  std::printf("SDK version: %s\n", halvik_daq_sdk_version());
  std::printf("Interface version: %u\n", static_cast<unsigned>(abi));
  // The first value comes from the loaded library and the second is fixed when the tool is built,
  // so a mismatch means a different library was loaded. Both versions are still printed before
  // exit 1.
  if (abi != HALVIK_DAQ_ABI_VERSION) {
    std::fprintf(stderr, "halvik-daq: the library's interface version %u differs from this tool's %u\n",
                 static_cast<unsigned>(abi), static_cast<unsigned>(HALVIK_DAQ_ABI_VERSION));
    return kExitFailure;
  }
  return kExitOk;
}

int runRates(const Invocation& call) {
  const SessionChoice choice = sessionChoice(call.args);
  std::vector<double> rates;
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  if (choice.port || choice.simulator) {
    Session session;
    // openSession has already reported any failure, so its status is returned as it stands.
    if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;
    rates = sessionRates(session.get(), st);
    if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "listing the session's rates", st);
  } else {
    std::uint32_t count = 0;
    // A null buffer of size zero only asks for the count. The second call fills the vector sized
    // from that count.
    st = halvik_daq_supported_rates(nullptr, 0, &count);
    if (st == HALVIK_DAQ_OK) {
      rates.resize(count);
      st = halvik_daq_supported_rates(rates.data(), count, &count);
    }
    if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "listing the converter's rates", st);
  }
  for (const double hz : rates) std::printf("%g\n", hz);
  return kExitOk;
}

int runUnits(const Invocation&) {
  std::printf("code\tsymbol\n");
  // The loop variable is unsigned, not uint8_t: with an 8-bit counter, code <= 255 would always
  // hold and the loop would never end.
  for (unsigned code = 0; code <= 255; ++code) {
    const char* symbol = halvik_daq_unit_symbol(static_cast<std::uint8_t>(code));
    // A code with no symbol, null or empty, is left out of the listing.
    if (symbol != nullptr && symbol[0] != '\0') std::printf("%u\t%s\n", code, symbol);
  }
  return kExitOk;
}

constexpr Option kRatesOptions[] = {kPortOption, kSimulatorOption};

// Each entry holds the syntax (program, name, one-line summary, options, operands, help text) and
// the function that runs it.
constexpr Command kInfoCommands[] = {
    {{kProgram, "version", "print the SDK version and the interface version", {}, {}, ""}, runVersion},
    {{kProgram, "rates", "list sample rates in hertz, one per line: a session's, or the converter's",
      kRatesOptions, {},
      "Without options: the converter's full table. With --port or --simulator: the rates that\n"
      "session accepts (a subset; --rate of `stream` takes one of these).\n"},
     runRates},
    {{kProgram, "units", "list the units catalogue (code and symbol)", {}, {}, ""}, runUnits},
};

}  // namespace

std::span<const Command> infoCommands() { return kInfoCommands; }

}  // namespace cli
