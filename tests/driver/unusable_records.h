// Stored portable records an instrument holds but cannot hand over: a damaged
// image whose pages and checksum are consistent, and a record commit left
// pending or failed. Each case damages the stored image of a config that has
// one, or sets the fault on the emulator before the connection, and names the
// reason the driver reports.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "vx3600/emulator/emulator.h"

namespace driver_test {

struct UnusableRecordCase {
  const char *name;
  std::function<void(halvik::vx3600::emu::EmulatorConfig &)> damage;
  std::function<void(halvik::vx3600::emu::Emulator &)> fault;
  const char *reason;
};

inline void PrintTo(const UnusableRecordCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<UnusableRecordCase> unusableRecordCases() {
  using halvik::vx3600::emu::Emulator;
  using halvik::vx3600::emu::EmulatorConfig;
  using halvik::vx3600::emu::PortableCommitFault;
  const auto noFault = [](Emulator &) {};
  const auto intact = [](EmulatorConfig &) {};
  return {
      {"Zeroed", [](EmulatorConfig &c) { c.portableImage->fill(0); }, noFault,
       "Invalid portable calibration schema"},
      {"SchemaTwo", [](EmulatorConfig &c) { (*c.portableImage)[0] = 2; },
       noFault, "Invalid portable calibration schema"},
      {"CommitPending", intact,
       [](Emulator &e) {
         e.setPortableCommitFault(PortableCommitFault::Pending);
       },
       "Portable calibration commit is pending"},
      {"CommitFailed", intact,
       [](Emulator &e) {
         e.setPortableCommitFault(PortableCommitFault::Failed);
       },
       "Portable calibration device commit failed"},
  };
}

inline std::string
unusableRecordCaseName(const ::testing::TestParamInfo<UnusableRecordCase> &p) {
  return p.param.name;
}

} // namespace driver_test
