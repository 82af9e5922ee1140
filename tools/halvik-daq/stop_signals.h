// Stop requests from outside the process: Ctrl-C, `kill` (SIGTERM, as systemd, docker stop and
// timeout send it) and a closed terminal (SIGHUP). On Windows the console's control events
// play their part. While a StopSignals object lives they no longer end the process at once:
// the first one is recorded, so that a command can finish the line it is writing, close its
// files, print its summary and exit with stopExitStatus(). A second one ends the process the
// usual way, for a user who does not want to wait.
#pragma once

namespace cli {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal number of the first stop request (SIGINT 2, SIGHUP 1, SIGTERM 15), 0 while none.
  int received() const;
};

// Exit status of a command ended by `signal`: 128 + its number, as shells report it.
int stopExitStatus(int signal);

// "SIGTERM" and the like, for summaries and metadata.
const char* stopSignalName(int signal);

}  // namespace cli
