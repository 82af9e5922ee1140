// halvik-daq record in a build without HDF5 (the Windows build, or a machine without
// libhdf5-dev): listed, so that users learn why it is missing.
#include "cli.h"
#include "record_syntax.h"

namespace cli {
namespace {

int runRecordUnavailable(const Invocation& call) {
  return toolFailure(call.command,
                     "this build of halvik-daq has no HDF5 support; build it where HDF5's C library is found "
                     "(Debian: libhdf5-dev) to record into HDF5 files, or use 'halvik-daq stream' for CSV");
}

constexpr Command kRecordCommands[] = {
    {{kProgram,
      "record",
      "not in this build: recording into HDF5 needs HDF5's C library",
      kRecordOptions,
      {},
      kRecordNotes},
     runRecordUnavailable},
};

}  // namespace

std::span<const Command> recordCommands() { return kRecordCommands; }

}  // namespace cli
