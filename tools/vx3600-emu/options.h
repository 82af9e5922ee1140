// Command-line options of the vx3600-emu program, parsed into an emulator
// configuration and a schedule of faults.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx3600/emulator/emulator.h"

namespace halvik::vx3600::emu {

struct ScheduledFault {
  double atSeconds = 0.0;  // after the port opens
  std::string text;        // the option as given, for the log
  std::function<void(Emulator&)> apply;
};

struct ToolOptions {
  EmulatorConfig config;
  std::optional<double> seconds;  // serve until stopped when absent
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::string linkPath;
  std::vector<ScheduledFault> faults;  // in the order given
};

// Throws std::invalid_argument with a message naming the offending option.
// Files named by --teds and --portable are read here.
ToolOptions parseToolOptions(std::span<const std::string> args);

// Parses one --fault description: NAME[:ARG...][@SECONDS]. May yield two
// entries (disappear with a duration also schedules the return).
std::vector<ScheduledFault> parseFault(std::string_view faultText);

std::string_view toolUsage();

}  // namespace halvik::vx3600::emu
