#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli.h"
#include "stop_signals.h"

namespace cli {
namespace {

// The C runtime numbers SIGINT, SIGTERM and SIGBREAK; a closed console is a hang-up.
constexpr int kHangup = 1;

std::atomic<int> gReceived{0};
// Set when the StopSignals object ends, so that a handler keeping a closing console alive may
// return; created once and kept for the life of the process.
HANDLE gFinished = nullptr;

int signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_BREAK_EVENT: return SIGBREAK;
    case CTRL_CLOSE_EVENT: return kHangup;
    default: return SIGTERM;  // CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
  }
}

// Runs on a thread of its own. For Ctrl-C and Ctrl-Break returning TRUE keeps the process; for a
// closing console, log-off or shut-down the system ends the process when the handler returns,
// so the handler waits (within the few seconds the system allows) for the command to finish.
BOOL WINAPI onControlEvent(DWORD event) {
  int expected = 0;
  if (!gReceived.compare_exchange_strong(expected, signalOf(event))) return FALSE;  // the second: end now
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && gFinished != nullptr) {
    ::WaitForSingleObject(gFinished, 4000);
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() {
  gReceived = 0;
  if (gFinished == nullptr) gFinished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (gFinished != nullptr) ::ResetEvent(gFinished);
  ::SetConsoleCtrlHandler(onControlEvent, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(onControlEvent, FALSE);
  if (gFinished != nullptr) ::SetEvent(gFinished);
}

int StopSignals::received() const { return gReceived.load(); }

int stopExitStatus(int signal) { return kExitSignalBase + signal; }

const char* stopSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "Ctrl-C";
    case SIGBREAK: return "Ctrl-Break";
    case kHangup: return "console closed";
    case SIGTERM: return "log-off or shut-down";
    default: return "signal";
  }
}

}  // namespace cli
