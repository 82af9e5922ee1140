// Triggered captures over the samples of a recording's instruments: which samples form each
// capture, sample-exact. Pure (no file, no thread, no clock): the recording's writer thread
// hands it every batch, and it tells a CaptureOutput what to store.
//
// A capture begins at a trigger sample: the first sample at or past a rule's level (see
// TriggerDetector) on an instrument that has a rule. Every instrument of the recording then
// captures the same time window: on each, its own trigger sample is its first sample at or after
// the trigger's time, and its capture holds the pre samples before that sample and the post
// samples from it on (pre = round(preSeconds × rate), post = round(postSeconds × rate), counted in
// samples, so a gap inside the window makes it span more time, never fewer samples).
//
// Decisions:
//  - Fewer pre samples only when the run had not yet delivered that many (the capture says how
//    many it holds).
//  - No trigger starts a capture while one is under way on the instrument that fires: a crossing
//    inside an instrument's post window is part of that capture. The next trigger is the next
//    crossing after the window, which needs the value to have gone back beyond the hysteresis
//    after the previous crossing; the capture can begin right after the previous one ends.
//  - A capture's pre window may reach back into the previous capture: those samples are stored
//    in both, so every capture is whole by itself.
//  - With rules on several instruments the earliest crossing in the common time starts the
//    capture: a crossing is decided once every other instrument with a rule has delivered its
//    samples up to that time (or has ended), or after kDecisionWaitSeconds of the crossing
//    instrument's own samples, so a stalled instrument cannot hold the others' captures back.
//  - A run that ends inside a post window keeps the capture as it is: complete is false and the
//    post count says how many samples it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "batch_queue.h"
#include "recording_sink.h"
#include "trigger.h"

namespace cli {

struct CaptureSettings {
  // Per instrument, in the recording's order: the rule that watches it, or none (it only
  // follows the others' captures). At least one instrument has a rule.
  std::vector<std::optional<TriggerRule>> rules;
  std::vector<double> sampleRatesHz;  // per instrument
  double preSeconds = 0.0;
  double postSeconds = 1.0;
  std::optional<std::uint64_t> maxCaptures;  // none: no limit
};

// Samples per window at a rate: round(seconds × rate).
std::uint64_t windowSamples(double seconds, double rateHz);

// The capture as a whole, once it is decided.
struct CaptureOpening {
  std::uint64_t number = 0;       // 1, 2, ... in the order of their trigger times
  std::size_t source = 0;         // the instrument whose crossing started it
  std::uint64_t sourceIndex = 0;  // the trigger sample's index in that instrument's run
  double time = 0.0;              // its time, on the recording's common clock
  TriggerRule rule;               // the source's rule
};

// One instrument's part once its trigger sample is known.
struct CaptureStart {
  std::uint64_t triggerIndex = 0;  // in the instrument's run (samples handed to the writer)
  double triggerTime = 0.0;
  std::uint64_t preSamples = 0;  // the trigger sample's position in the capture
  std::uint64_t preRequested = 0;
  std::uint64_t postRequested = 0;
};

struct Extreme {
  double value = 0.0;
  double time = 0.0;
  std::uint64_t index = 0;  // in the capture
};

// One instrument's part when it ends.
struct CaptureSummary {
  std::optional<CaptureStart> start;  // none when the instrument never reached the trigger time
  std::uint64_t preSamples = 0;
  std::uint64_t postSamples = 0;  // from the trigger sample on
  bool complete = false;          // the post window is full
  std::optional<Extreme> peak;    // the largest and smallest valid values; none without one
  std::optional<Extreme> valley;
  std::uint64_t gaps = 0;
};

// A run of one instrument's samples (spans into the batch being handed over).
struct SampleSlice {
  std::span<const double> times;
  std::span<const double> values;
  std::span<const std::int32_t> raw;
  std::span<const std::uint32_t> flags;
  std::size_t size() const { return times.size(); }
};

class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  // A capture is decided; every instrument gets its part, started and ended by the calls below.
  virtual void openCapture(const CaptureOpening& opening) = 0;
  virtual void startCapture(std::uint64_t number, std::size_t instrument, const CaptureStart& start) = 0;
  // The next samples of the instrument's part, in order.
  virtual void appendCapture(std::uint64_t number, std::size_t instrument, const SampleSlice& samples) = 0;
  // Gaps before samples already appended; row indices count from the capture's first sample.
  virtual void addCaptureGaps(std::uint64_t number, std::size_t instrument, std::span<const GapRow> rows) = 0;
  virtual void closeCapture(std::uint64_t number, std::size_t instrument, const CaptureSummary& summary) = 0;
};

class CaptureEngine {
 public:
  // How long, in the crossing instrument's own sample time, a crossing waits for the other
  // instruments with rules before it is decided without them.
  static constexpr double kDecisionWaitSeconds = 2.0;
  // Samples kept beyond the pre window for the instruments that run ahead of a crossing not yet
  // decided: this many seconds at each rate.
  static constexpr double kHistorySlackSeconds = 5.0;

  CaptureEngine(CaptureSettings settings, CaptureOutput& output);

  // The next samples of batch.instrument and the gaps that lie in them (indices in the run).
  void add(const SampleBatch& batch, std::span<const GapRow> gaps);
  // The run has ended: crossings still waiting are decided, and captures end as they stand.
  void finish();

  std::uint64_t capturesOpened() const { return opened_; }
  std::uint64_t capturesClosed() const { return closed_; }
  // --captures is reached and every part of those captures is complete.
  bool limitReached() const;
  // Samples examined so far per instrument.
  std::uint64_t samplesSeen(std::size_t instrument) const { return streams_.at(instrument).next; }

 private:
  struct Candidate {
    std::size_t instrument;
    std::uint64_t index;
    double time;
  };
  // One instrument's part of an open capture.
  struct Window {
    std::uint64_t number = 0;
    double time = 0.0;               // the capture's trigger time
    bool started = false;            // its trigger sample is known
    std::uint64_t first = 0;         // run index of the capture's first sample
    std::uint64_t trigger = 0;       // of its trigger sample
    std::uint64_t end = 0;           // one past the last sample it will hold
    std::uint64_t emitted = 0;       // run index of the next sample to hand out
    CaptureSummary summary;
  };
  // Samples kept for pre windows, as the batches they came in.
  struct Stored {
    std::uint64_t first;  // run index of batch.times[0]
    SampleBatch batch;
  };
  struct Stream {
    std::optional<TriggerDetector> detector;
    double rate = 0.0;
    std::uint64_t pre = 0;
    std::uint64_t post = 0;
    std::uint64_t keep = 0;  // samples of history kept at least
    std::uint64_t next = 0;  // run index of the next sample
    std::optional<double> lastTime;
    std::deque<Stored> history;
    std::deque<GapRow> gapHistory;  // rows of the samples in history
    std::vector<Window> windows;    // open parts, oldest first
    std::uint64_t busyUntil = 0;    // crossings before this run index lie inside a capture
    bool ended = false;
  };

  void decide(bool finishing);
  bool decidable(const Candidate& c) const;
  void open(const Candidate& c);
  // Finds the instrument's trigger sample for the window once its samples reach the capture's
  // time (the source's is known: `exact`), and with it the window's first and end.
  void place(Stream& s, Window& w, std::optional<std::uint64_t> exact);
  void feed(std::size_t instrument, Stream& s);
  void close(std::size_t instrument, Window& w);
  void trim(Stream& s);
  SampleSlice slice(const Stored& stored, std::uint64_t from, std::uint64_t to) const;
  std::uint64_t historyStart(const Stream& s) const;

  CaptureSettings settings_;
  CaptureOutput& output_;
  std::vector<Stream> streams_;
  std::deque<Candidate> candidates_;  // crossings not yet decided, by time
  std::optional<double> lastOpenedTime_;
  std::uint64_t opened_ = 0;
  std::uint64_t closed_ = 0;  // captures whose every part is closed
  std::vector<std::size_t> openParts_;  // per capture number - 1: parts still open
};

}  // namespace cli
