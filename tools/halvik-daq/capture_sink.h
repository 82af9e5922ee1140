// The sink of a triggered recording: the recorder's writer thread hands it every batch, the
// capture engine decides which samples form captures, and only those reach the store. While no
// capture is under way nothing is stored, not even the statistics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture_engine.h"
#include "recording_sink.h"

namespace cli {

// Where captures go (the HDF5 file of `record --trigger`).
class CaptureStore : public CaptureOutput {
 public:
  // stats.samplesWritten counts the instrument's samples in captures; `examined` the samples the
  // trigger looked at. Stored with the next flush that has anything to write.
  virtual void writeStats(std::size_t instrument, const InstrumentStats& stats, std::uint64_t examined) = 0;
  // Makes the captures so far durable; does nothing when nothing changed since the last flush.
  virtual void flush() = 0;
  // The recording ended as intended (marks it complete) and is flushed.
  virtual void finish() = 0;
};

// One instrument's part of one capture, for the closing summary.
struct CaptureReport {
  std::uint64_t number = 0;
  std::size_t instrument = 0;
  std::size_t source = 0;  // the instrument whose crossing started the capture
  CaptureSummary summary;
};

class CaptureSink final : public RecordingSink, private CaptureOutput {
 public:
  CaptureSink(CaptureSettings settings, CaptureStore& store);

  // The writer thread's calls. The gaps of a batch come before the batch.
  void append(const SampleBatch& batch) override;
  void addGaps(std::size_t instrument, std::span<const GapRow> gaps) override;
  void writeStats(std::size_t instrument, const InstrumentStats& stats) override;
  void flush() override;
  void finish() override;

  // Any thread, any time.
  std::uint64_t capturesOpened() const { return opened_.load(); }
  std::uint64_t capturesClosed() const { return closed_.load(); }
  // --captures is reached and those captures are complete: the recording can stop.
  bool limitReached() const { return limitReached_.load(); }

  // Once the writer thread has finished.
  const std::vector<CaptureReport>& reports() const { return reports_; }
  std::uint64_t samplesCaptured(std::size_t instrument) const { return captured_.at(instrument); }

 private:
  void openCapture(const CaptureOpening& opening) override;
  void startCapture(std::uint64_t number, std::size_t instrument, const CaptureStart& start) override;
  void appendCapture(std::uint64_t number, std::size_t instrument, const SampleSlice& samples) override;
  void addCaptureGaps(std::uint64_t number, std::size_t instrument, std::span<const GapRow> rows) override;
  void closeCapture(std::uint64_t number, std::size_t instrument, const CaptureSummary& summary) override;
  void publish();

  CaptureStore& store_;
  CaptureEngine engine_;
  // Writer thread only.
  std::vector<std::vector<GapRow>> pendingGaps_;  // of the batch that comes next, per instrument
  std::vector<std::uint64_t> captured_;
  std::vector<std::size_t> sources_;  // per capture number - 1
  std::vector<CaptureReport> reports_;
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<bool> limitReached_{false};
};

}  // namespace cli
