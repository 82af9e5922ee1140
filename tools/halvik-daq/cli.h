// Shared pieces of the halvik-daq command-line tool: the command table, argument access and
// failure reporting. The tool uses the public C interface only, like any application.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvik_daq.h"

namespace cli {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the library reported a failure
inline constexpr int kExitUsage = 2;    // bad command line

class Args;

struct Command {
  std::string_view name;
  std::string_view usage;    // arguments after the command name, e.g. "[--port NAME]"
  std::string_view summary;  // one line for `halvik-daq help`
  int (*run)(Args& args);
};

// Command groups, one per source file. Add a group here and to kCommandGroups in main.cpp.
std::span<const Command> infoCommands();  // commands_info.cpp: version, rates, units
std::span<const Command> listCommands();  // commands_list.cpp: list
std::span<const Command> streamCommands();  // commands_stream.cpp: stream
std::span<const Command> sensorCommands();  // commands_sensor.cpp: info, sensor
std::span<const Command> tedsCommands();    // commands_teds.cpp: teds
std::span<const Command> recordCommands();  // commands_record.cpp (or _unavailable.cpp without HDF5): record
std::span<const Command> monitorCommands();  // commands_monitor.cpp: monitor

// The arguments after the command name. Options are "--name value" or "--name" (a flag);
// everything else is positional. Each accessor marks what it consumed, and finish()
// refuses whatever a command did not ask for, so a mistyped option is never ignored.
class Args {
 public:
  Args(std::string_view command, std::vector<std::string> words);

  bool flag(std::string_view name);
  std::optional<std::string> text(std::string_view name);
  // An option with an optional attached value: "--name" gives "", "--name=VALUE" gives VALUE.
  std::optional<std::string> optionalValue(std::string_view name);
  // Parsed option values; a malformed value is a usage error (reported once, by finish()).
  std::optional<double> number(std::string_view name);
  std::optional<std::uint32_t> count(std::string_view name);
  // The next unused word that is not an option. Ask for the options first, so that an
  // option's value is never taken for a positional.
  std::optional<std::string> positional();

  // Call before doing any work: prints usage errors and returns false when there are any.
  bool finish();

 private:
  std::optional<std::size_t> find(std::string_view name) const;
  void usageError(std::string message);

  std::string_view command_;
  std::vector<std::string> words_;
  std::vector<bool> used_;
  std::vector<std::string> errors_;
};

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

// Prints "halvik-daq: <what> failed: <STATUS NAME> (<code>): <last error text>" to stderr and
// returns kExitFailure. Call it right after the failed call, on the same thread.
int reportFailure(std::string_view what, HalvikDaqStatus status);

// Prints "halvik-daq <command>: <message>" to stderr and returns kExitUsage.
int usageFailure(std::string_view command, std::string_view message);

}  // namespace cli
