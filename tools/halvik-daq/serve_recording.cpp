/*
 * Carries a live recording between two threads. The reader thread's offer() moves each batch's
 * times so the first sample is at 0, counts invalid samples, and pushes the batch into a bounded
 * queue without waiting. A batch that does not fit is counted as lost, and the next batch that
 * fits is marked with the loss. The writer thread makes the sink, writes batches and the gaps the
 * tracker finds, and writes statistics and flushes at each interval. Once the queue is closed and
 * empty, it finishes the file; any exception marks the recording failed.
 */
#include "serve_recording.h"

#include <exception>
#include <optional>
#include <utility>

#include "halvik_daq.h"

namespace cli {

LiveRecording::LiveRecording(SinkFactory makeSink, double sampleRateHz, double startCallSeconds,
                             LiveRecordingOptions options)
    : options_(options),
      startCallSeconds_(startCallSeconds),
      queue_(options.queueCapacitySamples, 1),
      tracker_(sampleRateHz) {
  // Started last, in the body, so every member is initialised before the writer runs. The sink is
  // made on the writer thread.
  writer_ = std::thread([this, make = std::move(makeSink)]() mutable { writerLoop(std::move(make)); });
}

LiveRecording::~LiveRecording() {
  close();
  wait();
}

void LiveRecording::offer(SampleBatch&& batch) {
  const std::size_t n = batch.size();
  if (closed_ || n == 0) return;
  batch.instrument = 0;
  // The offset is the negated first time: a first sample at 12.5 s gives -12.5, so 13.0 s is
  // written as 0.5 s.
  if (first_) {
    offset_.store(-batch.times[0]);
    first_ = false;
  }
  const double offset = offset_.load();
  for (double& t : batch.times) t += offset;
  std::uint64_t invalid = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((batch.flags[i] & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) != 0) ++invalid;
  }
  offered_.fetch_add(n);
  invalid_.fetch_add(invalid);
  // Samples refused since the last accepted batch travel with the next accepted one. For example,
  // a refused batch of 500 gives the next one lostBefore 500 and a discontinuity flag on its first
  // sample.
  batch.lostBefore = pendingLost_;
  if (pendingLost_ > 0) batch.flags[0] |= HALVIK_DAQ_FLAG_DISCONTINUITY;
  if (queue_.tryPush(std::move(batch))) {
    pendingLost_ = 0;
  } else {
    pendingLost_ += n;
    lost_.fetch_add(n);
  }
}

void LiveRecording::close() {
  closed_ = true;
  queue_.close();
}

void LiveRecording::wait() {
  if (writer_.joinable()) writer_.join();
}

InstrumentStats LiveRecording::stats() const {
  InstrumentStats s;
  // As `record` counts them: what the session delivered during the recording is what was
  // written, lost by the queue, or dropped before it was read.
  s.samplesDropped = dropped_.load();
  // Samples dropped before reading never reach offer(), so they are added here.
  s.samplesReceived = offered_.load() + s.samplesDropped;
  s.samplesInvalid = invalid_.load();
  s.samplesWritten = written_.load();
  s.samplesLostByRecorder = lost_.load();
  s.gaps = gaps_.load();
  s.timeOffsetSeconds = offset_;
  s.startCallSeconds = startCallSeconds_;
  s.failureStatus = failureStatus_.load();
  return s;
}

LiveRecording::Status LiveRecording::status() const {
  Status s;
  s.writing = writing_.load();
  s.finished = finished_.load();
  s.failed = failed_.load();
  if (s.failed) {
    std::lock_guard lock(failureMutex_);
    s.failure = failure_;
  }
  s.written = written_.load();
  s.lost = lost_.load();
  s.backlog = queue_.backlog();
  return s;
}

void LiveRecording::fail(const std::string& text) {
  {
    std::lock_guard lock(failureMutex_);
    failure_ = text.empty() ? "writing the file failed" : text;
  }
  failed_.store(true);
  // Nothing more can be stored: every later offer counts as lost.
  queue_.close();
}

void LiveRecording::writerLoop(SinkFactory makeSink) noexcept {
  std::unique_ptr<ClosableSink> sink;
  try {
    sink = makeSink();
    writing_.store(true);
    auto nextFlush = BatchQueue::Clock::now() + options_.flushInterval;
    for (;;) {
      std::optional<SampleBatch> batch = queue_.pop(nextFlush);
      if (batch) {
        // The count written so far is the index of this batch's first sample for the gap scan. It
        // is stored only after the append, so the statistics count only what the sink took.
        const std::uint64_t first = written_.load();
        const std::vector<GapRow> rows = tracker_.scan(*batch, first);
        if (!rows.empty()) sink->addGaps(0, rows);
        sink->append(*batch);
        written_.store(first + batch->size());
        gaps_.fetch_add(rows.size());
      }
      // The loop ends only when no batch came and the queue is closed and empty, so everything
      // queued is written first.
      const bool drained = !batch && queue_.drained();
      if (drained) break;
      if (BatchQueue::Clock::now() >= nextFlush) {
        sink->writeStats(0, stats());
        sink->flush();
        nextFlush = BatchQueue::Clock::now() + options_.flushInterval;
      }
    }
    sink->writeStats(0, stats());
    // A failure of these last writes throws and is caught below as a failed recording.
    sink->finish();
    sink->close();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("");
  }
  writing_.store(false);
  finished_.store(true);
}

}  // namespace cli
