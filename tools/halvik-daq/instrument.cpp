#include "instrument.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cli {

int openSession(const std::optional<std::string>& port, Session& session) {
  if (!port) {
    // Without --port: the first instrument found, else the simulator, saying so.
    std::uint32_t attached = 0;
    const HalvikDaqStatus found = halvik_daq_discover(nullptr, 0, &attached);
    if (found != HALVIK_DAQ_OK) return reportFailure("halvik_daq_discover", found);
    if (attached == 0) {
      std::fprintf(stderr, "halvik-daq: no instrument found on USB; using the simulator\n");
      const HalvikDaqStatus st = halvik_daq_open_simulator(session.out());
      return st == HALVIK_DAQ_OK ? kExitOk : reportFailure("halvik_daq_open_simulator", st);
    }
  }
  const char* name = !port || *port == "auto" ? "" : port->c_str();
  const HalvikDaqStatus st = halvik_daq_open(name, session.out());
  return st == HALVIK_DAQ_OK ? kExitOk : reportFailure("halvik_daq_open", st);
}

std::optional<unsigned> parseUnit(const std::string& text) {
  unsigned code = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) {
    if (code <= 255) return code;
    return std::nullopt;
  }
  for (unsigned c = 0; c <= 255; ++c) {
    const char* symbol = halvik_daq_unit_symbol(static_cast<std::uint8_t>(c));
    if (symbol != nullptr && symbol[0] != '\0' && text == symbol) return c;
  }
  return std::nullopt;
}

}  // namespace cli
