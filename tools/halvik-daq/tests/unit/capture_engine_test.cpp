// The capture engine on signals whose crossings are known: which samples each capture holds,
// read by read, instrument by instrument.
#include "capture_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "halvik_daq.h"

namespace cli {
namespace {

// Everything the engine told its output, per capture and instrument.
struct Part {
  std::optional<CaptureStart> start;
  std::vector<double> times;
  std::vector<double> values;
  std::vector<GapRow> gaps;
  std::optional<CaptureSummary> summary;
};

class MemoryOutput : public CaptureOutput {
 public:
  void openCapture(const CaptureOpening& o) override {
    EXPECT_EQ(o.number, openings.size() + 1);
    openings.push_back(o);
  }
  void startCapture(std::uint64_t number, std::size_t instrument, const CaptureStart& start) override {
    Part& p = parts[{number, instrument}];
    EXPECT_FALSE(p.start) << "started twice";
    p.start = start;
  }
  void appendCapture(std::uint64_t number, std::size_t instrument, const SampleSlice& s) override {
    Part& p = parts[{number, instrument}];
    EXPECT_TRUE(p.start) << "samples before the start";
    EXPECT_FALSE(p.summary) << "samples after the end";
    p.times.insert(p.times.end(), s.times.begin(), s.times.end());
    p.values.insert(p.values.end(), s.values.begin(), s.values.end());
  }
  void addCaptureGaps(std::uint64_t number, std::size_t instrument, std::span<const GapRow> rows) override {
    Part& p = parts[{number, instrument}];
    p.gaps.insert(p.gaps.end(), rows.begin(), rows.end());
  }
  void closeCapture(std::uint64_t number, std::size_t instrument, const CaptureSummary& summary) override {
    Part& p = parts[{number, instrument}];
    EXPECT_FALSE(p.summary) << "closed twice";
    p.summary = summary;
  }

  const Part& part(std::uint64_t number, std::size_t instrument) const { return parts.at({number, instrument}); }

  std::vector<CaptureOpening> openings;
  std::map<std::pair<std::uint64_t, std::size_t>, Part> parts;
};

// An instrument's signal: values by sample index, times index / rate + offset.
struct Signal {
  double rate = 1000.0;
  double offset = 0.0;
  std::function<double(std::uint64_t)> value;
  std::function<std::uint32_t(std::uint64_t)> flags = [](std::uint64_t) { return 0u; };

  double time(std::uint64_t k) const { return static_cast<double>(k) / rate + offset; }
};

SampleBatch batchOf(std::size_t instrument, const Signal& s, std::uint64_t from, std::uint64_t to) {
  SampleBatch b;
  b.instrument = instrument;
  b.resize(to - from);
  for (std::uint64_t k = from; k < to; ++k) {
    b.times[k - from] = s.time(k);
    b.values[k - from] = s.value(k);
    b.raw[k - from] = static_cast<std::int32_t>(k);
    b.flags[k - from] = s.flags(k);
  }
  return b;
}

// Feeds one instrument's samples [0, n) in reads of `read` samples.
void feed(CaptureEngine& engine, std::size_t instrument, const Signal& s, std::uint64_t n, std::uint64_t read,
          std::uint64_t from = 0) {
  for (std::uint64_t k = from; k < n; k += read) engine.add(batchOf(instrument, s, k, std::min(n, k + read)), {});
}

TriggerRule rule(const char* text) { return parseTriggerRule(text); }

CaptureSettings settingsFor(std::vector<std::optional<TriggerRule>> rules, std::vector<double> rates, double pre,
                            double post) {
  CaptureSettings c;
  c.rules = std::move(rules);
  c.sampleRatesHz = std::move(rates);
  c.preSeconds = pre;
  c.postSeconds = post;
  return c;
}

// The times of samples [from, to) of a signal.
std::vector<double> timesOf(const Signal& s, std::uint64_t from, std::uint64_t to) {
  std::vector<double> t;
  for (std::uint64_t k = from; k < to; ++k) t.push_back(s.time(k));
  return t;
}

// Pulses of 10 between indices in `[begin, end)` runs, 0 elsewhere.
Signal pulses(std::vector<std::pair<std::uint64_t, std::uint64_t>> runs, double rate = 1000.0) {
  Signal s;
  s.rate = rate;
  s.value = [runs](std::uint64_t k) {
    for (const auto& [b, e] : runs) {
      if (k >= b && k < e) return 10.0;
    }
    return 0.0;
  };
  return s;
}

TEST(CaptureEngine, EachCaptureHoldsExactlyItsWindowWhateverTheReads) {
  // Crossings at 100 and 400; pre 20 samples, post 30.
  const Signal s = pulses({{100, 150}, {400, 450}});
  for (const std::uint64_t read : {1, 7, 64, 1000}) {
    SCOPED_TRACE("reads of " + std::to_string(read));
    MemoryOutput out;
    CaptureEngine engine(settingsFor({rule("value>=5")}, {1000.0}, 0.02, 0.03), out);
    feed(engine, 0, s, 1000, read);
    engine.finish();
    ASSERT_EQ(out.openings.size(), 2u);
    for (const auto& [number, trigger] : {std::pair<std::uint64_t, std::uint64_t>{1, 100}, {2, 400}}) {
      const Part& p = out.part(number, 0);
      EXPECT_EQ(out.openings[number - 1].sourceIndex, trigger);
      EXPECT_DOUBLE_EQ(out.openings[number - 1].time, s.time(trigger));
      ASSERT_TRUE(p.start && p.summary);
      EXPECT_EQ(p.start->triggerIndex, trigger);
      EXPECT_EQ(p.start->preSamples, 20u);
      EXPECT_EQ(p.times, timesOf(s, trigger - 20, trigger + 30));
      EXPECT_EQ(p.summary->preSamples, 20u);
      EXPECT_EQ(p.summary->postSamples, 30u);
      EXPECT_TRUE(p.summary->complete);
      // The pulse's first sample is the peak, the window's first the valley.
      ASSERT_TRUE(p.summary->peak && p.summary->valley);
      EXPECT_EQ(p.summary->peak->index, 20u);
      EXPECT_EQ(p.summary->peak->value, 10.0);
      EXPECT_DOUBLE_EQ(p.summary->peak->time, s.time(trigger));
      EXPECT_EQ(p.summary->valley->index, 0u);
      EXPECT_EQ(p.summary->valley->value, 0.0);
    }
  }
}

TEST(CaptureEngine, ACrossingInsideACaptureIsPartOfItAndTheNextOneAfterItsWindowStartsTheNext) {
  // A square wave, 10 samples high and 10 low, from 100: rises at 100, 120, 140, ...
  Signal s;
  s.value = [](std::uint64_t k) { return k >= 100 && (k - 100) % 20 < 10 ? 10.0 : 0.0; };
  MemoryOutput out;
  CaptureEngine engine(settingsFor({rule("value>=5")}, {1000.0}, 0.02, 0.03), out);
  feed(engine, 0, s, 185, 16);
  engine.finish();
  // Windows [80, 130) and, at the first rise at or after 130, [120, 170); the rise at 120 lies
  // inside the first, the one at 160 inside the second.
  ASSERT_EQ(out.openings.size(), 3u);
  EXPECT_EQ(out.openings[0].sourceIndex, 100u);
  EXPECT_EQ(out.openings[1].sourceIndex, 140u);
  // The second's pre window holds samples the first holds too.
  EXPECT_EQ(out.part(1, 0).times, timesOf(s, 80, 130));
  EXPECT_EQ(out.part(2, 0).times, timesOf(s, 120, 170));
  EXPECT_TRUE(out.part(2, 0).summary->complete);
  // The rise at 180 is after the second window: a third capture, cut short by the run's end.
  EXPECT_EQ(out.openings[2].sourceIndex, 180u);
  EXPECT_EQ(out.part(3, 0).times, timesOf(s, 160, 185));
  EXPECT_FALSE(out.part(3, 0).summary->complete);
}

TEST(CaptureEngine, ShortWindowsAtTheRunsStartAndEnd) {
  const Signal s = pulses({{5, 8}, {90, 200}});
  MemoryOutput out;
  CaptureEngine engine(settingsFor({rule("value>=5")}, {1000.0}, 0.02, 0.03), out);
  // A sample below the level must come first: start at 0, which is below.
  feed(engine, 0, s, 100, 9);
  engine.finish();
  ASSERT_EQ(out.openings.size(), 2u);
  // At index 5 the run had seen 5 samples: the pre window holds those.
  const Part& first = out.part(1, 0);
  EXPECT_EQ(first.start->preSamples, 5u);
  EXPECT_EQ(first.start->preRequested, 20u);
  EXPECT_EQ(first.times, timesOf(s, 0, 35));
  EXPECT_TRUE(first.summary->complete);
  // The run ends 10 samples after the crossing at 90: the capture keeps those and says so.
  const Part& last = out.part(2, 0);
  EXPECT_EQ(last.times, timesOf(s, 70, 100));
  EXPECT_EQ(last.summary->preSamples, 20u);
  EXPECT_EQ(last.summary->postSamples, 10u);
  EXPECT_EQ(last.start->postRequested, 30u);
  EXPECT_FALSE(last.summary->complete);
  EXPECT_EQ(engine.capturesClosed(), 2u);
}

TEST(CaptureEngine, StopsDecidingAtTheLimitAndReachesItWhenTheLastCaptureIsComplete) {
  const Signal s = pulses({{100, 110}, {200, 210}, {300, 310}});
  MemoryOutput out;
  CaptureSettings settings = settingsFor({rule("value>=5")}, {1000.0}, 0.0, 0.05);
  settings.maxCaptures = 2;
  CaptureEngine engine(settings, out);
  feed(engine, 0, s, 249, 1);
  EXPECT_FALSE(engine.limitReached());  // the second capture's window ends at 250
  feed(engine, 0, s, 250, 1, 249);
  EXPECT_TRUE(engine.limitReached());
  feed(engine, 0, s, 400, 10, 250);
  engine.finish();
  EXPECT_EQ(out.openings.size(), 2u);
}

TEST(CaptureEngine, GapsInsideACaptureCountFromItsFirstSample) {
  const Signal s = pulses({{100, 150}});
  MemoryOutput out;
  CaptureEngine engine(settingsFor({rule("value>=5")}, {1000.0}, 0.02, 0.03), out);
  // Rows before, at the start of, inside and after the window [80, 130).
  const std::vector<GapRow> rows = {{50, s.time(50), 3, GapSource::kAcquisition},
                                    {80, s.time(80), 7, GapSource::kRecorder},
                                    {110, s.time(110), 12, GapSource::kAcquisition},
                                    {130, s.time(130), 2, GapSource::kAcquisition}};
  for (std::uint64_t k = 0; k < 200; k += 10) {
    std::vector<GapRow> inBatch;
    for (const GapRow& r : rows) {
      if (r.index >= k && r.index < k + 10) inBatch.push_back(r);
    }
    engine.add(batchOf(0, s, k, k + 10), inBatch);
  }
  engine.finish();
  const Part& p = out.part(1, 0);
  ASSERT_EQ(p.gaps.size(), 2u);
  EXPECT_EQ(p.gaps[0].index, 0u);
  EXPECT_EQ(p.gaps[0].lost, 7u);
  EXPECT_EQ(p.gaps[0].source, GapSource::kRecorder);
  EXPECT_EQ(p.gaps[1].index, 30u);
  EXPECT_EQ(p.gaps[1].lost, 12u);
  EXPECT_DOUBLE_EQ(p.gaps[1].timeSeconds, s.time(110));
  EXPECT_EQ(p.summary->gaps, 2u);
}

TEST(CaptureEngine, InvalidSamplesNeitherTriggerNorCountAsPeakOrValley) {
  Signal s = pulses({{100, 150}});
  s.flags = [](std::uint64_t k) { return k == 95 || k == 110 ? std::uint32_t{HALVIK_DAQ_FLAG_ALARM} : 0u; };
  const auto base = s.value;
  s.value = [base](std::uint64_t k) { return k == 95 ? 99.0 : k == 110 ? -99.0 : base(k); };
  MemoryOutput out;
  CaptureEngine engine(settingsFor({rule("value>=5")}, {1000.0}, 0.02, 0.03), out);
  feed(engine, 0, s, 300, 25);
  engine.finish();
  ASSERT_EQ(out.openings.size(), 1u);
  EXPECT_EQ(out.openings[0].sourceIndex, 100u);
  const CaptureSummary& sum = *out.part(1, 0).summary;
  EXPECT_EQ(sum.peak->value, 10.0);
  EXPECT_EQ(sum.valley->value, 0.0);
}

TEST(CaptureEngine, EveryInstrumentCapturesTheSameTimeWindowInItsOwnSamples) {
  // A (1000 Hz) crosses at index 300 (0.3 s); B follows at 400 Hz, started 1.3 ms later.
  const Signal a = pulses({{300, 400}});
  Signal b;
  b.rate = 400.0;
  b.offset = 0.0013;
  b.value = [](std::uint64_t k) { return static_cast<double>(k); };
  // B's first sample at or after 0.3 s: 0.0013 + k / 400 >= 0.3, k = 120 (0.3013 s).
  const std::uint64_t bTrigger = 120;
  for (const bool bFirst : {false, true}) {
    SCOPED_TRACE(bFirst ? "B's samples reach the writer first" : "A's samples reach the writer first");
    MemoryOutput out;
    CaptureEngine engine(settingsFor({rule("value>=5"), std::nullopt}, {1000.0, 400.0}, 0.05, 0.1), out);
    if (bFirst) feed(engine, 1, b, 400, 40);
    feed(engine, 0, a, 1000, 100);
    if (!bFirst) feed(engine, 1, b, 400, 40);
    engine.finish();
    ASSERT_EQ(out.openings.size(), 1u);
    EXPECT_EQ(out.openings[0].source, 0u);
    const Part& pa = out.part(1, 0);
    const Part& pb = out.part(1, 1);
    EXPECT_EQ(pa.times, timesOf(a, 250, 400));
    EXPECT_EQ(pb.start->triggerIndex, bTrigger);
    EXPECT_DOUBLE_EQ(pb.start->triggerTime, b.time(bTrigger));
    EXPECT_EQ(pb.times, timesOf(b, bTrigger - 20, bTrigger + 40));
    EXPECT_TRUE(pb.summary->complete);
    // B's peak is its window's last sample (its values count up).
    EXPECT_EQ(pb.summary->peak->index, 59u);
  }
}

TEST(CaptureEngine, TheEarliestCrossingStartsTheCaptureWhateverOrderTheSamplesArriveIn) {
  // Both watched: B crosses at 0.300 s, A at 0.310 s, both 1000 Hz.
  const Signal a = pulses({{310, 500}});
  const Signal b = pulses({{300, 500}});
  MemoryOutput out;
  CaptureEngine engine(settingsFor({rule("value>=5"), rule("value>=5")}, {1000.0, 1000.0}, 0.0, 0.05), out);
  feed(engine, 0, a, 1000, 1000);  // A's crossing is seen first
  EXPECT_TRUE(out.openings.empty());  // B may still cross earlier
  feed(engine, 1, b, 1000, 1000);
  engine.finish();
  ASSERT_EQ(out.openings.size(), 1u);
  EXPECT_EQ(out.openings[0].source, 1u);
  EXPECT_EQ(out.openings[0].sourceIndex, 300u);
  // A's part starts at 0.300 s; its own crossing at 0.310 s lies inside it.
  EXPECT_EQ(out.part(1, 0).start->triggerIndex, 300u);
}

TEST(CaptureEngine, AStalledInstrumentHoldsTheOthersCapturesBackOnlyForTheDecisionWait) {
  const Signal a = pulses({{500, 600}});
  const Signal b = pulses({});
  MemoryOutput out;
  CaptureEngine engine(settingsFor({rule("value>=5"), rule("value>=5")}, {1000.0, 1000.0}, 0.0, 0.05), out);
  feed(engine, 1, b, 100, 50);  // B stops at 0.1 s
  const auto waitEnd = static_cast<std::uint64_t>(500 + CaptureEngine::kDecisionWaitSeconds * 1000);
  feed(engine, 0, a, waitEnd, 100);
  EXPECT_TRUE(out.openings.empty());
  feed(engine, 0, a, waitEnd + 1, 1, waitEnd);
  ASSERT_EQ(out.openings.size(), 1u);
  EXPECT_EQ(out.openings[0].sourceIndex, 500u);
  EXPECT_TRUE(out.part(1, 0).summary->complete);
  // B never reaches the time: its part ends empty when the run does.
  engine.finish();
  const Part& pb = out.part(1, 1);
  EXPECT_FALSE(pb.start);
  ASSERT_TRUE(pb.summary);
  EXPECT_FALSE(pb.summary->complete);
  EXPECT_TRUE(pb.times.empty());
}

}  // namespace
}  // namespace cli
