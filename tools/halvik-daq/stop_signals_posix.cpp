#include <signal.h>

#include "stop_signals.h"

namespace cli {
namespace {

// A signal handler can only reach a flag at file scope; it is the one the object reports.
volatile sig_atomic_t gStopRequested = 0;
struct sigaction gPreviousInt;
struct sigaction gPreviousTerm;

extern "C" void onStopSignal(int) { gStopRequested = 1; }

}  // namespace

StopSignals::StopSignals() {
  gStopRequested = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Calls interrupted on other threads (the sessions' serial reads) carry on.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &gPreviousInt);
  sigaction(SIGTERM, &action, &gPreviousTerm);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &gPreviousInt, nullptr);
  sigaction(SIGTERM, &gPreviousTerm, nullptr);
}

bool StopSignals::requested() const { return gStopRequested != 0; }

}  // namespace cli
