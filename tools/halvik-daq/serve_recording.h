// A recording started and stopped from the live page. The instrument's reader thread offers it
// every sample it reads between the two without ever waiting: a bounded queue, and when the
// writer falls behind the samples are counted as lost and the gap marked, as `record` does. A
// writer thread of its own makes the sink (the HDF5 file, so that creating it never holds the
// reader up), writes, flushes at a fixed interval and finishes the file at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "batch_queue.h"
#include "gap_tracker.h"
#include "recording_sink.h"

namespace cli {

// A sink the recording owns; close() ends it and reports a failure of the last writes.
class ClosableSink : public RecordingSink {
 public:
  virtual void close() = 0;
};

struct LiveRecordingOptions {
  // About 27 s at 38400 Hz, 24 MiB.
  std::size_t queueCapacitySamples = std::size_t{1} << 20;
  std::chrono::milliseconds flushInterval{500};
};

class LiveRecording {
 public:
  using SinkFactory = std::function<std::unique_ptr<ClosableSink>()>;

  struct Status {
    bool writing = false;   // the sink exists and the recording has not ended
    bool finished = false;  // the writer is done (ended or failed)
    bool failed = false;
    std::string failure;    // the writer's text when failed
    std::uint64_t written = 0;
    std::uint64_t lost = 0;  // by the queue: the writer was behind
    std::size_t backlog = 0;
  };

  // The recording's times are the session's minus the time of the first sample offered, which
  // lies at 0. `startCallSeconds` (how long the session's start took) is kept with the statistics.
  LiveRecording(SinkFactory makeSink, double sampleRateHz, double startCallSeconds,
                LiveRecordingOptions options = {});
  // Closes the recording if it was not closed and waits for the writer.
  ~LiveRecording();
  LiveRecording(const LiveRecording&) = delete;
  LiveRecording& operator=(const LiveRecording&) = delete;

  // Reader thread: the next samples in session time. Never waits.
  void offer(SampleBatch&& batch);
  // Reader thread: samples the session dropped (its buffer overflowed) since the recording began.
  void setDropped(std::uint64_t dropped) { dropped_.store(dropped); }
  // Reader thread: the HalvikDaqStatus that ends this instrument's recording early.
  void setFailureStatus(std::int32_t status) { failureStatus_.store(status); }
  // Reader thread: no more samples. The writer then writes what is queued and the final
  // statistics and finishes the sink; status().finished says when. Never waits.
  void close();
  // Waits for the writer to finish (after close()).
  void wait();

  Status status() const;

 private:
  void writerLoop(SinkFactory makeSink) noexcept;
  InstrumentStats stats() const;
  void fail(const std::string& text);

  const LiveRecordingOptions options_;
  const double startCallSeconds_;
  std::atomic<double> offset_{0.0};  // set by the reader thread at the first sample
  BatchQueue queue_;
  GapTracker tracker_;  // writer thread
  std::thread writer_;

  // Reader thread.
  bool first_ = true;
  std::uint64_t pendingLost_ = 0;
  bool closed_ = false;

  std::atomic<std::uint64_t> offered_{0};
  std::atomic<std::uint64_t> invalid_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::int32_t> failureStatus_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex failureMutex_;
  std::string failure_;  // failureMutex_
};

}  // namespace cli
