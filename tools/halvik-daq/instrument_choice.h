// The instruments a command works on, as the user named them: --port (a port name or USB serial),
// --serial (a USB serial that must be attached) and --simulator (a simulator session), each
// repeatable.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

struct InstrumentChoice {
  enum class Kind { kPort, kSerial, kSimulator };
  Kind kind = Kind::kPort;
  std::string name;  // port or USB serial; empty for the simulator

  // "/dev/ttyACM0", "USB serial HV36-0107", "the simulator".
  std::string label() const;
};

// Takes every --port, --serial and --simulator from `args`: ports first, then serials, then
// simulators. Empty when none was given.
std::vector<InstrumentChoice> instrumentChoices(Args& args);

// Opens one chosen instrument. Returns kExitOk, or the exit code after reporting on stderr.
int openChoice(std::string_view command, const InstrumentChoice& choice, Session& session);

}  // namespace cli
