/*
 * Collects the repeatable instrument options into an ordered list of choices and opens one choice
 * at a time. Ports and simulators are opened through openSession. A serial is matched only against
 * the USB serials that discovery reports, and it is opened on that instrument's port.
 */
#include "instrument_choice.h"

#include <algorithm>
#include <cstdint>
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

std::vector<InstrumentChoice> instrumentChoices(const Arguments& args) {
  std::vector<InstrumentChoice> choices;
  for (std::string& port : args.texts("port")) {
    if (port.empty()) throw UsageError("--port needs a port name or a USB serial");
    choices.push_back({InstrumentChoice::Kind::kPort, std::move(port)});
  }
  for (std::string& serial : args.texts("serial")) {
    if (serial.empty()) throw UsageError("--serial needs a USB serial");
    choices.push_back({InstrumentChoice::Kind::kSerial, std::move(serial)});
  }
  // texts("simulator") has one entry for each occurrence, so --simulator given twice yields two
  // simulator choices.
  for (std::size_t n = args.texts("simulator").size(); n > 0; --n) {
    choices.push_back({InstrumentChoice::Kind::kSimulator, ""});
  }
  return choices;
}

int openChoice(const Invocation& call, const InstrumentChoice& choice, Session& session) {
  switch (choice.kind) {
    case InstrumentChoice::Kind::kSimulator: return openSession(call, SessionChoice{std::nullopt, true}, session);
    case InstrumentChoice::Kind::kPort: return openSession(call, SessionChoice{choice.name, false}, session);
    case InstrumentChoice::Kind::kSerial: break;
  }
  // Only an attached instrument: a serial is never tried as a port name.
  std::uint32_t count = 0;
  // The first call only counts. With none attached, no second call is made, the list stays empty
  // and the search ends in the not-attached failure.
  HalvikDaqStatus st = halvik_daq_discover(nullptr, 0, &count);
  std::vector<HalvikDaqDeviceEntry> found(count);
  if (st == HALVIK_DAQ_OK && !found.empty()) {
    st = halvik_daq_discover(found.data(), static_cast<std::uint32_t>(found.size()), &count);
    found.resize(std::min<std::size_t>(found.size(), count));  // one may have gone meanwhile
  }
  if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "looking for instruments on USB", st);
  // The first instrument whose USB serial equals the name is opened; any later one with the same
  // serial is never tried.
  for (const HalvikDaqDeviceEntry& e : found) {
    if (choice.name == e.usb_serial) {
      st = halvik_daq_open(e.port, session.out());
      if (st == HALVIK_DAQ_OK) return kExitOk;
      return reportFailure(call.command, "opening " + choice.label() + " on " + e.port, st);
    }
  }
  return toolFailure(call.command,
                     "no instrument with USB serial \"" + choice.name + "\" is attached (see 'halvik-daq list')");
}

}  // namespace cli
