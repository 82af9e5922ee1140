/*
 * Turns each instrument's sample batches into numbered captures that span every instrument. Each
 * instrument with a rule runs a detector, and its crossings become candidates sorted by time, then
 * by instrument. A candidate opens a capture only when decidable() says no earlier crossing can
 * still arrive. Opening gives every instrument a window, placed at its first sample at or after
 * the trigger time, reaching back up to pre samples into the history kept. feed() then streams
 * slices to CaptureOutput until post samples past the trigger, and closes the window. finish()
 * forces the remaining decisions and closes the windows still open.
 */
#include "capture_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "halvik_daq.h"

namespace cli {
namespace {

// Only samples that pass this count toward a window's peak and valley; all samples still count
// toward its pre and post totals.
bool validSample(double value, std::uint32_t flags) {
  return (flags & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) == 0 && std::isfinite(value);
}

}  // namespace

// For example, 0.5 s at 4800 Hz gives 2400 samples; 0.0001 s gives 0.48, which rounds to 0, as
// does any negative time.
std::uint64_t windowSamples(double seconds, double rateHz) {
  const double n = std::round(seconds * rateHz);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

CaptureEngine::CaptureEngine(CaptureSettings settings, CaptureOutput& output)
    : settings_(std::move(settings)), output_(output) {
  if (settings_.rules.size() != settings_.sampleRatesHz.size()) {
    throw std::invalid_argument("one rule (or none) and one rate per instrument");
  }
  streams_.resize(settings_.rules.size());
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (settings_.rules[i]) s.detector.emplace(*settings_.rules[i]);
    s.rate = settings_.sampleRatesHz[i];
    s.pre = windowSamples(settings_.preSeconds, s.rate);
    s.post = windowSamples(settings_.postSeconds, s.rate);
    // History kept per instrument is pre samples plus kHistorySlackSeconds more, so a capture
    // decided after its trigger can still reach back into earlier samples.
    s.keep = s.pre + windowSamples(kHistorySlackSeconds, s.rate);
  }
}

bool CaptureEngine::limitReached() const {
  // closed_ counts captures whose parts have all closed, not captures opened.
  return settings_.maxCaptures && closed_ >= *settings_.maxCaptures;
}

void CaptureEngine::add(const SampleBatch& batch, std::span<const GapRow> gaps) {
  Stream& s = streams_.at(batch.instrument);
  const std::size_t n = batch.size();
  if (n == 0) return;
  // Sample indices run on per instrument across batches: the batch's first sample takes the count
  // so far.
  const std::uint64_t first = s.next;
  s.history.push_back({first, batch});
  s.gapHistory.insert(s.gapHistory.end(), gaps.begin(), gaps.end());
  s.next += n;
  s.lastTime = batch.times[n - 1];

  // Parts of captures decided earlier that wait for this instrument to reach their time.
  for (Window& w : s.windows) {
    // Windows opened before this instrument reached the capture's time are placed now that new
    // samples may reach it.
    if (!w.started) place(s, w, std::nullopt);
  }
  if (s.detector) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!s.detector->step(batch.values[k], batch.flags[k])) continue;
      const Candidate c{batch.instrument, first + k, batch.times[k]};
      // By time, then by instrument: the order the decisions follow.
      const auto at = std::upper_bound(candidates_.begin(), candidates_.end(), c, [](const Candidate& a, const Candidate& b) {
        return a.time < b.time || (a.time == b.time && a.instrument < b.instrument);
      });
      candidates_.insert(at, c);
    }
  }
  // decide may open captures, and open already feeds every instrument; this feed then covers
  // windows placed above. Trimming comes last, so this batch's older neighbours stay available
  // while windows are placed.
  decide(false);
  feed(batch.instrument, s);
  trim(s);
}

void CaptureEngine::finish() {
  for (Stream& s : streams_) s.ended = true;
  // With finishing set, candidates are opened without waiting to be decidable.
  decide(true);
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    feed(i, s);
    // What is left ends short: the run stopped inside these windows.
    for (Window& w : s.windows) close(i, w);
    s.windows.clear();
  }
}

bool CaptureEngine::decidable(const Candidate& c) const {
  const Stream& source = streams_[c.instrument];
  // For example, with a wait of 1 s, a crossing at 10.0 s is settled once its own instrument
  // reaches 11.0 s.
  if (source.lastTime && *source.lastTime - c.time >= kDecisionWaitSeconds) return true;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const Stream& s = streams_[i];
    // Instruments without a detector cannot produce a rival crossing, and an ended one will
    // produce no more.
    if (i == c.instrument || !s.detector || s.ended) continue;
    // An instrument whose samples have not reached the time may still cross earlier.
    if (!s.lastTime || *s.lastTime < c.time) return false;
  }
  return true;
}

void CaptureEngine::decide(bool finishing) {
  while (!candidates_.empty()) {
    // Once maxCaptures captures are open, every pending candidate is dropped.
    if (settings_.maxCaptures && opened_ >= *settings_.maxCaptures) {
      candidates_.clear();
      return;
    }
    const Candidate c = candidates_.front();
    const Stream& s = streams_[c.instrument];
    // Inside a capture of its own instrument, or older than a capture already decided (it came
    // after the decision wait).
    if (c.index < s.busyUntil || (lastOpenedTime_ && c.time < *lastOpenedTime_)) {
      candidates_.pop_front();
      continue;
    }
    // Candidates are sorted, so when the front one cannot be decided yet, the later ones wait as
    // well.
    if (!finishing && !decidable(c)) return;
    candidates_.pop_front();
    open(c);
  }
}

void CaptureEngine::open(const Candidate& c) {
  // Capture numbers start at 1, so openParts_[number - 1] counts this capture's parts still open,
  // one per instrument.
  const std::uint64_t number = ++opened_;
  lastOpenedTime_ = c.time;
  openParts_.push_back(streams_.size());
  // Candidates come only from instruments with a detector, so this rule is present.
  output_.openCapture({number, c.instrument, c.index, c.time, *settings_.rules[c.instrument]});
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    Window& w = s.windows.emplace_back();
    w.number = number;
    w.time = c.time;
    // Until an instrument's samples reach the time its part stays empty (for good when it has
    // ended).
    place(s, w, i == c.instrument ? std::optional<std::uint64_t>(c.index) : std::nullopt);
    feed(i, s);
  }
}

std::uint64_t CaptureEngine::historyStart(const Stream& s) const {
  return s.history.empty() ? s.next : s.history.front().first;
}

void CaptureEngine::place(Stream& s, Window& w, std::optional<std::uint64_t> exact) {
  std::uint64_t trigger = 0;
  if (exact) {
    trigger = *exact;
  } else {
    // The first sample at or after the capture's time.
    const auto stored = std::find_if(s.history.begin(), s.history.end(),
                                     [&](const Stored& st) { return st.batch.times.back() >= w.time; });
    if (stored == s.history.end()) return;  // not there yet
    const auto& times = stored->batch.times;
    const auto at = std::lower_bound(times.begin(), times.end(), w.time);
    trigger = stored->first + static_cast<std::uint64_t>(at - times.begin());
  }
  const std::uint64_t start = historyStart(s);
  w.started = true;
  w.trigger = trigger;
  // pre is clamped to the history still held: with trigger 100, history from 40 and pre 200, first
  // is 40; if history starts after the trigger, first is the trigger itself.
  w.first = trigger - std::min(s.pre, trigger - std::min(trigger, start));
  w.end = trigger + s.post;
  w.emitted = w.first;
  // Later crossings of this instrument before w.end are skipped by decide().
  s.busyUntil = std::max(s.busyUntil, w.end);

  CaptureStart cs;
  cs.triggerIndex = trigger;
  cs.preSamples = trigger - w.first;
  cs.preRequested = s.pre;
  cs.postRequested = s.post;
  // The trigger sample is in history unless the run ends before it.
  cs.triggerTime = w.time;
  for (const Stored& st : s.history) {
    if (trigger >= st.first && trigger < st.first + st.batch.size()) {
      cs.triggerTime = st.batch.times[trigger - st.first];
      break;
    }
  }
  w.summary.start = cs;
  // The instrument number is the stream's position in streams_.
  output_.startCapture(w.number, static_cast<std::size_t>(&s - streams_.data()), cs);
}

// The spans point into the stored batch, so they stay valid only while that batch remains in
// history.
SampleSlice CaptureEngine::slice(const Stored& stored, std::uint64_t from, std::uint64_t to) const {
  const auto at = static_cast<std::size_t>(from - stored.first);
  const auto n = static_cast<std::size_t>(to - from);
  const SampleBatch& b = stored.batch;
  return {std::span(b.times).subspan(at, n), std::span(b.values).subspan(at, n), std::span(b.raw).subspan(at, n),
          std::span(b.flags).subspan(at, n)};
}

void CaptureEngine::feed(std::size_t instrument, Stream& s) {
  for (Window& w : s.windows) {
    if (!w.started) continue;
    const std::uint64_t before = w.emitted;
    for (const Stored& st : s.history) {
      const std::uint64_t stEnd = st.first + st.batch.size();
      if (w.emitted >= w.end) break;
      if (stEnd <= w.emitted) continue;
      const std::uint64_t to = std::min(stEnd, w.end);
      const SampleSlice part = slice(st, w.emitted, to);
      for (std::size_t k = 0; k < part.size(); ++k) {
        // The sample's position counted from w.first, the capture's first sample.
        const std::uint64_t index = w.emitted + k - w.first;  // in the capture
        if (w.emitted + k < w.trigger) {
          ++w.summary.preSamples;
        } else {
          ++w.summary.postSamples;
        }
        if (!validSample(part.values[k], part.flags[k])) continue;
        const Extreme e{part.values[k], part.times[k], index};
        if (!w.summary.peak || e.value > w.summary.peak->value) w.summary.peak = e;
        if (!w.summary.valley || e.value < w.summary.valley->value) w.summary.valley = e;
      }
      output_.appendCapture(w.number, instrument, part);
      w.emitted = to;
    }
    // Only gaps among the samples emitted in this call are sent, with their indices made relative
    // to the capture.
    if (w.emitted > before) {
      std::vector<GapRow> rows;
      for (const GapRow& g : s.gapHistory) {
        if (g.index < before || g.index >= w.emitted) continue;
        GapRow r = g;
        r.index -= w.first;
        rows.push_back(r);
      }
      if (!rows.empty()) {
        output_.addCaptureGaps(w.number, instrument, rows);
        w.summary.gaps += rows.size();
      }
    }
  }
  // Parts that are full end here; the others wait for more samples.
  auto full = [](const Window& w) { return w.started && w.emitted >= w.end; };
  for (Window& w : s.windows) {
    if (full(w)) close(instrument, w);
  }
  // Removal follows the loop so that close() sees each full window before it goes.
  std::erase_if(s.windows, full);
}

void CaptureEngine::close(std::size_t instrument, Window& w) {
  // Complete needs every post sample; a pre window cut short by the history kept does not count
  // against it.
  w.summary.complete = w.started && w.summary.postSamples == streams_[instrument].post;
  output_.closeCapture(w.number, instrument, w.summary);
  // The capture counts toward maxCaptures when its last instrument's part closes.
  if (--openParts_[w.number - 1] == 0) ++closed_;
}

void CaptureEngine::trim(Stream& s) {
  // For example, next 10000 and keep 2600 drop the batches ending at or before 7400; a batch
  // straddling 7400 is kept whole.
  const std::uint64_t keepFrom = s.next > s.keep ? s.next - s.keep : 0;
  while (!s.history.empty() && s.history.front().first + s.history.front().batch.size() <= keepFrom) {
    s.history.pop_front();
  }
  const std::uint64_t start = historyStart(s);
  while (!s.gapHistory.empty() && s.gapHistory.front().index < start) s.gapHistory.pop_front();
}

}  // namespace cli
