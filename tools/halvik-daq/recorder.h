// A recording of several instruments into one sink: a reader thread per instrument (each starts
// its session, all at once, on one common time origin), a bounded queue, and one writer thread
// that hands the batches to the sink, finds the gaps and flushes the sink at a fixed interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "batch_queue.h"
#include "gap_tracker.h"
#include "halvik_daq.h"
#include "instrument_reader.h"
#include "recording_sink.h"

namespace cli {

struct RecorderOptions {
  RecordingLimits limits;
  // Samples the queue holds, over all instruments: 2^21 are 48 MiB and about 13 s of four
  // instruments at 38400 Hz.
  std::size_t queueCapacitySamples = std::size_t{1} << 21;
  // How often the sink is flushed: a killed recorder loses about this much and the queue's
  // content, never more unless the writer had fallen behind.
  std::chrono::milliseconds flushInterval{500};
};

class Recorder {
 public:
  using Clock = std::chrono::steady_clock;

  struct InstrumentProgress {
    InstrumentStats stats;  // samplesWritten and gaps as the writer has them
    std::uint64_t samplesRead = 0;
    std::size_t backlog = 0;  // samples waiting in the queue
    bool started = false;
    bool finished = false;
    bool failed = false;
  };

  struct Result {
    std::vector<InstrumentReader::Outcome> instruments;  // with the writer's figures filled in
    std::optional<std::string> writerFailure;
  };

  // Handles stay owned by the caller and must outlive the recorder; sampleRates[i] is the rate of
  // handles[i]. The sink is used by the writer thread only, until finish() returns.
  Recorder(std::span<const HalvikDaqHandle> handles, std::span<const double> sampleRates, RecordingSink& sink,
           RecorderOptions options);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts the writer, then every instrument at once. Times count from `origin`.
  void start(Clock::time_point origin);
  // Ends the recording early (a signal, a failure): the readers stop their sessions.
  void requestStop() { stopRequested_.store(true); }
  // Every reader has ended (at the limits, at a stop request or on a failure).
  bool readersFinished() const;
  bool writerFailed() const { return writerFailed_.load(); }

  std::vector<InstrumentProgress> progress() const;
  std::size_t backlog() const { return queue_.backlog(); }

  // Waits for the readers, lets the writer empty the queue, then writes the final statistics
  // and finishes the sink (on the calling thread).
  Result finish();

 private:
  void writerLoop() noexcept;
  void writeBatch(SampleBatch& batch);
  InstrumentStats liveStats(std::size_t i) const;
  void failWriter(const std::string& text);

  RecordingSink& sink_;
  const RecorderOptions options_;
  BatchQueue queue_;
  std::vector<std::unique_ptr<InstrumentReader>> readers_;
  std::vector<GapTracker> trackers_;  // writer thread
  std::thread writer_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> writerFailed_{false};
  mutable std::mutex writerMutex_;
  std::string writerFailure_;  // writerMutex_
  // The writer's counts per instrument: written by the writer thread, read by progress().
  std::unique_ptr<std::atomic<std::uint64_t>[]> written_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> gaps_;
};

}  // namespace cli
