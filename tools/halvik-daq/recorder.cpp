/*
 * Runs a recording of several instruments. Each InstrumentReader thread pushes its instrument's
 * batches into one shared BatchQueue. A single writer thread pops the batches, finds gaps, hands
 * everything to the sink and flushes it on a timer. Live progress combines each reader's figures
 * with per-instrument atomic counters that only the writer updates. finish() joins the readers,
 * closes the queue so the writer drains it and returns, then writes the final statistics on the
 * calling thread. A writer failure stops the readers and closes the queue so no reader waits for
 * room.
 */
#include "recorder.h"

#include <exception>
#include <utility>

namespace cli {

// written_ and gaps_ are atomic arrays sized once to the instrument count. sampleRates must have
// at least handles.size() entries, since each GapTracker is built from sampleRates[i].
Recorder::Recorder(std::span<const HalvikDaqHandle> handles, std::span<const double> sampleRates, RecordingSink& sink,
                   RecorderOptions options)
    : sink_(sink),
      options_(options),
      queue_(options.queueCapacitySamples, handles.size()),
      written_(new std::atomic<std::uint64_t>[handles.size()]),
      gaps_(new std::atomic<std::uint64_t>[handles.size()]) {
  for (std::size_t i = 0; i < handles.size(); ++i) {
    readers_.push_back(std::make_unique<InstrumentReader>(i, handles[i], queue_, options.limits));
    trackers_.emplace_back(sampleRates[i]);
    written_[i].store(0);
    gaps_[i].store(0);
  }
}

// Readers are joined before the queue is closed, so the writer only sees the queue drained after
// every reader has stopped pushing.
Recorder::~Recorder() {
  requestStop();
  for (auto& r : readers_) r->join();
  queue_.close();
  if (writer_.joinable()) writer_.join();
}

void Recorder::start(Clock::time_point origin) {
  // The writer starts before any reader, so batches are consumed from the first push on.
  writer_ = std::thread([this] { writerLoop(); });
  for (auto& r : readers_) r->start(origin, stopRequested_);
}

bool Recorder::readersFinished() const {
  for (const auto& r : readers_) {
    if (!r->progress().finished) return false;
  }
  return true;
}

InstrumentStats Recorder::liveStats(std::size_t i) const {
  InstrumentStats s = readers_[i]->progress().stats;
  s.samplesWritten = written_[i].load();
  s.gaps = gaps_[i].load();
  return s;
}

std::vector<Recorder::InstrumentProgress> Recorder::progress() const {
  std::vector<InstrumentProgress> all;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    const InstrumentReader::Progress p = readers_[i]->progress();
    InstrumentProgress q;
    q.stats = p.stats;
    q.stats.samplesWritten = written_[i].load();
    q.stats.gaps = gaps_[i].load();
    q.samplesRead = p.samplesRead;
    q.backlog = queue_.backlog(i);
    q.started = p.started;
    q.finished = p.finished;
    q.failed = p.failed;
    all.push_back(q);
  }
  return all;
}

void Recorder::failWriter(const std::string& text) {
  {
    std::lock_guard lock(writerMutex_);
    // Only the first failure's text is kept. An exception with an empty message gets a generic
    // text.
    if (writerFailure_.empty()) writerFailure_ = text.empty() ? "writing the file failed" : text;
  }
  writerFailed_.store(true);
  // Nothing more can be stored: stop the instruments, and let no reader wait for room.
  stopRequested_.store(true);
  queue_.close();
}

void Recorder::writeBatch(SampleBatch& batch) {
  const std::size_t i = batch.instrument;
  // first is the dataset index of this batch's first sample, which the tracker uses to place each
  // GapRow.
  const std::uint64_t first = written_[i].load();
  const std::vector<GapRow> rows = trackers_[i].scan(batch, first);
  // Gaps go to the sink before their batch, as the sink's contract requires.
  if (!rows.empty()) sink_.addGaps(i, rows);
  sink_.append(batch);
  written_[i].store(first + batch.size());
  gaps_[i].fetch_add(rows.size());
}

void Recorder::writerLoop() noexcept {
  try {
    Clock::time_point nextFlush = Clock::now() + options_.flushInterval;
    for (;;) {
      std::optional<SampleBatch> batch = queue_.pop(nextFlush);
      if (batch) writeBatch(*batch);
      // The queue is only checked for drained when pop returned nothing, so every queued batch is
      // written before the loop can end.
      const bool drained = !batch && queue_.drained();
      // The flush writes the live statistics of every instrument, either every flushInterval (500
      // ms by default) or one last time once the queue is drained.
      if (Clock::now() >= nextFlush || drained) {
        for (std::size_t i = 0; i < readers_.size(); ++i) sink_.writeStats(i, liveStats(i));
        sink_.flush();
        nextFlush = Clock::now() + options_.flushInterval;
      }
      if (drained) return;
    }
  } catch (const std::exception& e) {
    failWriter(e.what());
  } catch (...) {
    failWriter("");
  }
}

Recorder::Result Recorder::finish() {
  for (auto& r : readers_) r->join();
  queue_.close();
  if (writer_.joinable()) writer_.join();

  Result result;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    InstrumentReader::Outcome o = readers_[i]->outcome();
    o.stats.samplesWritten = written_[i].load();
    o.stats.gaps = gaps_[i].load();
    o.stats.failureStatus = static_cast<std::int32_t>(o.failure);
    result.instruments.push_back(std::move(o));
  }
  // After a writer failure the sink is not touched again. A throw from the final writes is
  // recorded the same way.
  if (!writerFailed_.load()) {
    try {
      for (std::size_t i = 0; i < result.instruments.size(); ++i) sink_.writeStats(i, result.instruments[i].stats);
      sink_.finish();
    } catch (const std::exception& e) {
      failWriter(e.what());
    }
  }
  if (writerFailed_.load()) {
    std::lock_guard lock(writerMutex_);
    result.writerFailure = writerFailure_;
  }
  return result;
}

}  // namespace cli
