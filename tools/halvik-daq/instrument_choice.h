// Several instruments for one command (`record`): --port (a port name or USB serial), --serial
// (a USB serial that must be attached) and --simulator (a simulator session), each repeatable.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

inline constexpr Option kPortsOption{"port",
                                     0,
                                     Takes::Value,
                                     "NAME|USB-SERIAL",
                                     "an instrument: a port name (/dev/ttyACM0, COM7) or a USB serial; repeatable",
                                     true};
inline constexpr Option kSerialsOption{"serial",
                                       0,
                                       Takes::Value,
                                       "USB-SERIAL",
                                       "an attached instrument by its USB serial, never tried as a port; repeatable",
                                       true};
inline constexpr Option kSimulatorsOption{
    "simulator", 0, Takes::Nothing, "", "a session on the built-in simulated instrument; repeatable", true};

struct InstrumentChoice {
  enum class Kind { kPort, kSerial, kSimulator };
  Kind kind = Kind::kPort;
  std::string name;  // port or USB serial; empty for the simulator

  // "/dev/ttyACM0", "USB serial HV36-0107", "the simulator".
  std::string label() const;
};

// Every --port, --serial and --simulator given: ports first, then serials, then simulators.
// Empty when none was given. Throws UsageError for an empty name.
std::vector<InstrumentChoice> instrumentChoices(const Arguments& args);

// Opens one chosen instrument. Returns kExitOk, or the exit status after reporting on stderr.
int openChoice(const Invocation& call, const InstrumentChoice& choice, Session& session);

}  // namespace cli
