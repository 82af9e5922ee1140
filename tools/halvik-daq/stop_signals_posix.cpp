#include <signal.h>

#include <csignal>

#include "cli.h"
#include "stop_signals.h"

namespace cli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written only by the handler (and reset by the constructor before the handler is installed).
volatile std::sig_atomic_t gReceived = 0;
struct sigaction gPrevious[3];
struct sigaction gPreviousPipe;

extern "C" void onStopSignal(int signal) {
  if (gReceived != 0) {
    // The second request: end the process the way the signal would have.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  gReceived = signal;
}

}  // namespace

StopSignals::StopSignals() {
  gReceived = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) {
    sigaction(kStopSignals[i], nullptr, &gPrevious[i]);
    // A signal ignored by whoever started the tool (nohup, a background job of a script) stays
    // ignored: they asked for the tool to outlive it.
    if (gPrevious[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &action, nullptr);
  }
  // A reader that goes away (`| head`) shows as a failed write, which ends the command cleanly
  // with the instrument stopped, instead of killing the process mid-stream.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &gPreviousPipe);
}

StopSignals::~StopSignals() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &gPrevious[i], nullptr);
  sigaction(SIGPIPE, &gPreviousPipe, nullptr);
}

int StopSignals::received() const { return gReceived; }

int stopExitStatus(int signal) { return kExitSignalBase + signal; }

const char* stopSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace cli
