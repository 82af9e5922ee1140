#include "instrument_choice.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "instrument.h"

namespace cli {

std::string InstrumentChoice::label() const {
  switch (kind) {
    case Kind::kPort: return name;
    case Kind::kSerial: return "USB serial " + name;
    case Kind::kSimulator: return "the simulator";
  }
  return name;
}

std::vector<InstrumentChoice> instrumentChoices(Args& args) {
  std::vector<InstrumentChoice> choices;
  while (auto port = args.text("port")) choices.push_back({InstrumentChoice::Kind::kPort, *port});
  while (auto serial = args.text("serial")) choices.push_back({InstrumentChoice::Kind::kSerial, *serial});
  while (args.flag("simulator")) choices.push_back({InstrumentChoice::Kind::kSimulator, ""});
  return choices;
}

int openChoice(std::string_view command, const InstrumentChoice& choice, Session& session) {
  switch (choice.kind) {
    case InstrumentChoice::Kind::kSimulator: {
      const HalvikDaqStatus st = halvik_daq_open_simulator(session.out());
      return st == HALVIK_DAQ_OK ? kExitOk : reportFailure("halvik_daq_open_simulator", st);
    }
    case InstrumentChoice::Kind::kSerial: {
      // Only an attached instrument: a serial must never be tried as a port name.
      std::uint32_t count = 0;
      HalvikDaqStatus st = halvik_daq_discover(nullptr, 0, &count);
      std::vector<HalvikDaqDeviceEntry> found(count);
      if (st == HALVIK_DAQ_OK && !found.empty()) {
        st = halvik_daq_discover(found.data(), static_cast<std::uint32_t>(found.size()), &count);
        found.resize(std::min<std::size_t>(found.size(), count));  // one may have gone meanwhile
      }
      if (st != HALVIK_DAQ_OK) return reportFailure("halvik_daq_discover", st);
      for (const HalvikDaqDeviceEntry& e : found) {
        if (choice.name == e.usb_serial) {
          st = halvik_daq_open(e.port, session.out());
          return st == HALVIK_DAQ_OK ? kExitOk : reportFailure("halvik_daq_open", st);
        }
      }
      std::fprintf(stderr,
                   "halvik-daq %.*s: no instrument with USB serial \"%s\" is attached (see `halvik-daq list`)\n",
                   static_cast<int>(command.size()), command.data(), choice.name.c_str());
      return kExitFailure;
    }
    case InstrumentChoice::Kind::kPort: break;
  }
  return openSession(choice.name, session);
}

}  // namespace cli
