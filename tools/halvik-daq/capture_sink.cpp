/*
 * Sits between the recorder's writer thread and a CaptureStore. Gaps for an instrument are
 * buffered until its next batch arrives, then the batch and those gaps go to the engine together.
 * The engine calls back through this class's private CaptureOutput side, which forwards each call
 * to the store while counting captured samples per instrument and collecting one report per closed
 * part. After each batch and at finish, publish copies the engine's counters into atomics so other
 * threads can read them without touching the engine.
 */
#include "capture_sink.h"

#include <utility>

namespace cli {

CaptureSink::CaptureSink(CaptureSettings settings, CaptureStore& store)
    : store_(store),
      engine_(settings, *this),
      pendingGaps_(settings.rules.size()),
      captured_(settings.rules.size(), 0) {}

void CaptureSink::addGaps(std::size_t instrument, std::span<const GapRow> gaps) {
  std::vector<GapRow>& pending = pendingGaps_.at(instrument);
  pending.insert(pending.end(), gaps.begin(), gaps.end());
}

void CaptureSink::append(const SampleBatch& batch) {
  // Moving out leaves the vector valid but unspecified; the clear below makes sure it is empty for
  // the next batch's gaps.
  std::vector<GapRow> gaps = std::move(pendingGaps_.at(batch.instrument));
  pendingGaps_[batch.instrument].clear();
  engine_.add(batch, gaps);
  // Publishing after every batch keeps the atomics at most one batch behind the engine.
  publish();
}

void CaptureSink::writeStats(std::size_t instrument, const InstrumentStats& stats) {
  // The recorder counts what it handed over; the file counts what it holds.
  InstrumentStats s = stats;
  // The store records samples kept in captures, not samples handed over.
  s.samplesWritten = captured_.at(instrument);
  store_.writeStats(instrument, s, engine_.samplesSeen(instrument));
}

void CaptureSink::flush() { store_.flush(); }

void CaptureSink::finish() {
  // The engine's finish may still close captures through the callbacks, so it must run before the
  // store is marked complete.
  engine_.finish();
  publish();
  store_.finish();
}

void CaptureSink::publish() {
  opened_.store(engine_.capturesOpened());
  closed_.store(engine_.capturesClosed());
  limitReached_.store(engine_.limitReached());
}

void CaptureSink::openCapture(const CaptureOpening& opening) {
  // closeCapture finds a capture's source at number - 1, which holds while openings arrive
  // numbered 1, 2, ... in order.
  sources_.push_back(opening.source);
  store_.openCapture(opening);
}

void CaptureSink::startCapture(std::uint64_t number, std::size_t instrument, const CaptureStart& start) {
  store_.startCapture(number, instrument, start);
}

void CaptureSink::appendCapture(std::uint64_t number, std::size_t instrument, const SampleSlice& samples) {
  captured_.at(instrument) += samples.size();
  store_.appendCapture(number, instrument, samples);
}

void CaptureSink::addCaptureGaps(std::uint64_t number, std::size_t instrument, std::span<const GapRow> rows) {
  store_.addCaptureGaps(number, instrument, rows);
}

void CaptureSink::closeCapture(std::uint64_t number, std::size_t instrument, const CaptureSummary& summary) {
  store_.closeCapture(number, instrument, summary);
  reports_.push_back({number, instrument, sources_.at(number - 1), summary});
}

}  // namespace cli
