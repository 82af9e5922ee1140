// Ending a long command cleanly on SIGINT (Ctrl-C) or SIGTERM: while a StopSignals object lives,
// those signals only set a flag the command polls, so it can stop its sessions, finish its file and
// restore the terminal. The previous handling comes back when the object goes.
#pragma once

namespace cli {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once SIGINT or SIGTERM (or, on Windows, a console close) arrived.
  bool requested() const;
};

}  // namespace cli
