// Shared pieces of the halvik-daq command-line tool: the command table, the exit statuses and
// the way failures are reported. The tool uses the public C interface only, like any
// application.
//
// Conventions every command follows:
//  - Options are declared in the command's Syntax; `halvik-daq CMD -h` prints the help made
//    from it, and a mistake on the command line is one UsageError sentence naming the option
//    as typed, reported as "halvik-daq CMD: <sentence> (see 'halvik-daq CMD --help')", exit 2.
//  - A failed library call is reported by reportFailure: what the tool was doing (never the C
//    function's name), the status and the library's original text on one line, the English
//    meaning of the text on the next; exit 1.
//  - Data goes to stdout or to the --out file, everything else (notes, progress, summaries)
//    to stderr.
//  - A command ended by a stop signal (Ctrl-C, SIGTERM, SIGHUP) finishes its data and exits
//    with 128 + the signal number.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "arg_parser.h"
#include "halvik_daq.h"

namespace cli {

using halvik::cmdline::Arguments;
using halvik::cmdline::Operand;
using halvik::cmdline::Option;
using halvik::cmdline::Syntax;
using halvik::cmdline::Takes;
using halvik::cmdline::UsageError;

inline constexpr std::string_view kProgram = "halvik-daq";

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the instrument or the library reported a failure
inline constexpr int kExitUsage = 2;    // bad command line
// A command ended by signal N exits with kExitSignalBase + N.
inline constexpr int kExitSignalBase = 128;

inline constexpr std::string_view kExitStatusNotes =
    "Exit status: 0 success; 1 the instrument or the library failed (its text and the text's\n"
    "meaning are printed); 2 bad command line; 128+N stopped by signal N (130 Ctrl-C, 143\n"
    "SIGTERM, 129 SIGHUP) after finishing the data written so far.\n";

// One run of a command: its name and its checked arguments.
struct Invocation {
  std::string_view command;
  const Arguments& args;
};

struct Command {
  Syntax syntax;  // syntax.command is the command's name
  // Returns the exit status. May throw UsageError (from the typed Arguments getters or its own
  // checks); the caller reports it.
  int (*run)(const Invocation& call);
};

// Command groups, one per source file. Add a group here and to kCommandGroups in main.cpp.
std::span<const Command> infoCommands();    // commands_info.cpp: version, rates, units
std::span<const Command> listCommands();    // commands_list.cpp: list
std::span<const Command> streamCommands();  // commands_stream.cpp: stream
std::span<const Command> sensorCommands();  // commands_sensor.cpp: info, sensor
std::span<const Command> tedsCommands();    // commands_teds.cpp: teds
std::span<const Command> recordCommands();  // commands_record.cpp (or _unavailable.cpp without HDF5): record
std::span<const Command> monitorCommands();  // commands_monitor.cpp: monitor
std::span<const Command> serveCommands();    // commands_serve.cpp (or _unavailable.cpp without civetweb): serve

// Owns one open handle and closes it when it goes out of scope, so every exit path of a
// command closes the session (stopping acquisition) before the tool exits.
class Session {
 public:
  Session() = default;
  explicit Session(HalvikDaqHandle handle) : handle_(handle) {}
  ~Session() { halvik_daq_close(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      halvik_daq_close(handle_);
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }

  HalvikDaqHandle get() const { return handle_; }
  // For the open functions: `halvik_daq_open_simulator(session.out())`.
  HalvikDaqHandle* out() {
    halvik_daq_close(handle_);
    handle_ = nullptr;
    return &handle_;
  }

 private:
  HalvikDaqHandle handle_ = nullptr;
};

// Name of a status code, e.g. "HALVIK_DAQ_ERROR_TIMEOUT"; "unknown status" for other values.
const char* statusName(HalvikDaqStatus status);

// Reports a failed library call and returns kExitFailure. `action` says what the tool was
// doing, in the user's terms ("opening /dev/ttyACM0", "setting the sample rate"). Prints
//   halvik-daq CMD: <action> failed (<STATUS NAME>, <code>): <the library's text>
//     meaning: <what the text means, in English>
// Call it right after the failed call, on the same thread (it reads the last error text).
int reportFailure(std::string_view command, std::string_view action, HalvikDaqStatus status);
// The same with a text taken earlier, for a failure on another thread (a recorder's reader).
int reportFailureText(std::string_view command, std::string_view action, HalvikDaqStatus status,
                      const std::string& text);

// Prints "halvik-daq CMD: <message> (see 'halvik-daq CMD --help')" and returns kExitUsage.
int usageFailure(std::string_view command, std::string_view message);

// Prints "halvik-daq CMD: <message>" for a failure of the tool's own work (a file that cannot
// be written) and returns kExitFailure.
int toolFailure(std::string_view command, std::string_view message);

}  // namespace cli
