// Commands that need no instrument: library versions, the converter's rate table, the units
// catalogue.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli.h"

namespace cli {
namespace {

int runVersion(Args& args) {
  if (!args.finish()) return kExitUsage;
  const std::uint32_t abi = halvik_daq_abi_version();
  std::printf("SDK version: %s\n", halvik_daq_sdk_version());
  std::printf("Interface version: %u\n", static_cast<unsigned>(abi));
  if (abi != HALVIK_DAQ_ABI_VERSION) {
    std::fprintf(stderr, "halvik-daq: the library's interface version %u differs from this tool's %u\n",
                 static_cast<unsigned>(abi), static_cast<unsigned>(HALVIK_DAQ_ABI_VERSION));
    return kExitFailure;
  }
  return kExitOk;
}

int runRates(Args& args) {
  if (!args.finish()) return kExitUsage;
  std::uint32_t count = 0;
  HalvikDaqStatus st = halvik_daq_supported_rates(nullptr, 0, &count);
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_supported_rates", st);
  std::vector<double> rates(count);
  st = halvik_daq_supported_rates(rates.data(), count, &count);
  if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_supported_rates", st);
  for (const double hz : rates) std::printf("%g\n", hz);
  return kExitOk;
}

int runUnits(Args& args) {
  if (!args.finish()) return kExitUsage;
  std::printf("code\tsymbol\n");
  for (unsigned code = 0; code <= 255; ++code) {
    const char* symbol = halvik_daq_unit_symbol(static_cast<std::uint8_t>(code));
    if (symbol != nullptr && symbol[0] != '\0') std::printf("%u\t%s\n", code, symbol);
  }
  return kExitOk;
}

constexpr Command kInfoCommands[] = {
    {"version", "", "print the SDK version and the interface version", runVersion},
    {"rates", "", "list the converter's sample rates in hertz", runRates},
    {"units", "", "list the units catalogue (code and symbol)", runUnits},
};

}  // namespace

std::span<const Command> infoCommands() { return kInfoCommands; }

}  // namespace cli
