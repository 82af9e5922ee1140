// halvik-daq serve in a build without a web server library (the Windows build, or a machine
// without libcivetweb-dev or HDF5's C library): listed, so that users learn why it is missing.
#include "cli.h"
#include "serve_syntax.h"

namespace cli {
namespace {

int runServeUnavailable(const Invocation& call) {
  return toolFailure(call.command,
                     "this build of halvik-daq has no web server; build it on Linux where civetweb and HDF5's C "
                     "library are found (Debian: libcivetweb-dev, libhdf5-dev) to serve the live view");
}

constexpr Command kServeCommands[] = {
    {{kProgram,
      "serve",
      "not in this build: the live view in a browser needs civetweb and HDF5",
      kServeOptions,
      {},
      kServeNotes},
     runServeUnavailable},
};

}  // namespace

std::span<const Command> serveCommands() { return kServeCommands; }

}  // namespace cli
