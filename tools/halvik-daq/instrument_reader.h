// One instrument's acquisition thread of a recording: starts the session, reads its samples, puts
// them on the recording's common time and hands them to the writer through the queue without
// ever waiting for it; stops the session at the end and delivers what was still buffered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "batch_queue.h"
#include "halvik_daq.h"
#include "recording_sink.h"

namespace cli {

// When an instrument's recording ends by itself (otherwise at a stop request).
struct RecordingLimits {
  std::optional<double> seconds;         // samples whose session time is below this
  std::optional<std::uint64_t> samples;  // this many samples
};

class InstrumentReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Live figures for the progress line; safe to take from any thread.
  struct Progress {
    // The session's counters as of the last poll (a few times a second), the recorder's as they
    // stand; samplesWritten and gaps are the writer's and left 0.
    InstrumentStats stats;
    std::uint64_t samplesRead = 0;
    bool started = false;
    bool finished = false;
    bool failed = false;  // a C function failed: the outcome says which, once joined
  };

  // Outcome once joined.
  struct Outcome {
    InstrumentStats stats;  // samplesWritten and gaps are the writer's, left 0 here
    HalvikDaqStatus failure = HALVIK_DAQ_OK;
    std::string failedAction;  // what the reader was doing, e.g. "reading samples"
    std::string failureText;   // halvik_daq_last_error() right after the failed call
  };

  // The handle stays owned by the caller and must outlive the reader; no other thread may call
  // anything but the buffer calls (get_stats ...) on it while the reader runs.
  InstrumentReader(std::size_t index, HalvikDaqHandle handle, BatchQueue& queue, RecordingLimits limits);
  ~InstrumentReader();
  InstrumentReader(const InstrumentReader&) = delete;
  InstrumentReader& operator=(const InstrumentReader&) = delete;

  // Starts the thread: halvik_daq_start, then reading. Times are stored as session time plus
  // the moment of the start relative to `origin`, so that all instruments share one clock.
  void start(Clock::time_point origin, const std::atomic<bool>& stopRequested);
  void join();

  Progress progress() const;
  // Valid after join().
  const Outcome& outcome() const { return outcome_; }

 private:
  void run(Clock::time_point origin, const std::atomic<bool>& stopRequested) noexcept;
  bool fail(const char* action, HalvikDaqStatus status);
  // Takes one read's samples: trims at the limits, offsets the times, queues them.
  // Returns true when the limits are reached.
  bool take(SampleBatch& batch, std::size_t n, bool acquisitionStopped);
  void pollStats();

  const std::size_t index_;
  const HalvikDaqHandle handle_;
  BatchQueue& queue_;
  const RecordingLimits limits_;
  std::thread thread_;

  // Written by the reader thread only.
  double offset_ = 0.0;
  std::uint64_t pendingLost_ = 0;  // lost since the last batch that made it into the queue
  bool ended_ = false;             // the limits were reached
  Clock::time_point nextStatsPoll_{};
  Outcome outcome_;  // read by others only after join()

  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> afterEnd_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex liveMutex_;
  InstrumentStats live_;  // liveMutex_: the session's counters and the time offset
};

}  // namespace cli
