// Opening the session a command works on: the instrument named by --port, or the simulator.
#pragma once

#include <optional>
#include <string>

#include "cli.h"

namespace cli {

inline constexpr const char* kPortUsage = "[--port NAME|USB-SERIAL]";

// Opens the instrument when `port` is given (a port name or USB serial; "auto" takes the first
// one found). Without `port`: the first instrument found, or the built-in simulator (with a
// note on stderr) when none is attached. Returns kExitOk, or the exit code after reporting.
int openSession(const std::optional<std::string>& port, Session& session);

// Unit code from a number ("4") or a catalogue symbol ("N", "kN"); none when neither.
std::optional<unsigned> parseUnit(const std::string& text);

}  // namespace cli
