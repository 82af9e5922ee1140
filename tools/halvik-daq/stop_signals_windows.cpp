#include <windows.h>

#include <csignal>

#include "stop_signals.h"

namespace cli {
namespace {

// A signal or console handler can only reach a flag at file scope.
volatile std::sig_atomic_t gStopRequested = 0;

extern "C" void onStopSignal(int) { gStopRequested = 1; }

// Ctrl-Break and closing the console window, which the C signals do not cover.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: gStopRequested = 1; return TRUE;
    default: return FALSE;
  }
}

using Handler = void (*)(int);
Handler gPreviousInt = SIG_DFL;
Handler gPreviousTerm = SIG_DFL;

}  // namespace

StopSignals::StopSignals() {
  gStopRequested = 0;
  gPreviousInt = std::signal(SIGINT, onStopSignal);
  gPreviousTerm = std::signal(SIGTERM, onStopSignal);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::signal(SIGINT, gPreviousInt == SIG_ERR ? SIG_DFL : gPreviousInt);
  std::signal(SIGTERM, gPreviousTerm == SIG_ERR ? SIG_DFL : gPreviousTerm);
}

bool StopSignals::requested() const { return gStopRequested != 0; }

}  // namespace cli
