// The recorder over simulator sessions, writing into a sink that keeps everything in memory and
// can be held back, so that the writer falls behind on purpose.
#include "recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 4800.0;  // the simulator's default
constexpr auto kPatience = 60s;   // bound of every wait; never a speed requirement

class MemorySink : public RecordingSink {
 public:
  explicit MemorySink(std::size_t instruments) : samples_(instruments), gaps_(instruments), stats_(instruments) {}

  void append(const SampleBatch& batch) override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_; });
    if (failAppend_) throw std::runtime_error("disk full");
    auto& s = samples_[batch.instrument];
    s.times.insert(s.times.end(), batch.times.begin(), batch.times.end());
    s.values.insert(s.values.end(), batch.values.begin(), batch.values.end());
    s.raw.insert(s.raw.end(), batch.raw.begin(), batch.raw.end());
    s.flags.insert(s.flags.end(), batch.flags.begin(), batch.flags.end());
  }
  void addGaps(std::size_t instrument, std::span<const GapRow> gaps) override {
    std::lock_guard lock(mutex_);
    gaps_[instrument].insert(gaps_[instrument].end(), gaps.begin(), gaps.end());
  }
  void writeStats(std::size_t instrument, const InstrumentStats& stats) override {
    std::lock_guard lock(mutex_);
    stats_[instrument] = stats;
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }
  void finish() override {
    std::lock_guard lock(mutex_);
    ++finishes_;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  void failAppends() {
    std::lock_guard lock(mutex_);
    failAppend_ = true;
  }

  // Read after Recorder::finish(), when the writer thread is gone.
  std::vector<SampleBatch> samples_;
  std::vector<std::vector<GapRow>> gaps_;
  std::vector<InstrumentStats> stats_;
  int flushes_ = 0;
  int finishes_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool failAppend_ = false;
};

struct Sessions {
  explicit Sessions(std::size_t n) : sessions(n) {
    for (Session& s : sessions) {
      EXPECT_EQ(halvik_daq_open_simulator(s.out()), HALVIK_DAQ_OK);
      handles.push_back(s.get());
      rates.push_back(kRate);
    }
  }
  std::vector<Session> sessions;
  std::vector<HalvikDaqHandle> handles;
  std::vector<double> rates;
};

// Waits (bounded) until `done` holds.
template <typename F>
void waitFor(F done) {
  const auto until = Clock::now() + kPatience;
  while (!done()) {
    ASSERT_LT(Clock::now(), until) << "the recorder did not get there in time";
    std::this_thread::sleep_for(10ms);
  }
}

// What the session delivered is what was written, lost by the recorder or left after the end.
void expectEverySampleAccountedFor(const InstrumentStats& s) {
  EXPECT_EQ(s.samplesReceived - s.samplesDropped, s.samplesWritten + s.samplesLostByRecorder + s.samplesAfterEnd);
}

// The simulator's samples come every 1/rate: a step of k periods means k - 1 missing.
std::vector<std::uint64_t> stepsInPeriods(const std::vector<double>& times) {
  std::vector<std::uint64_t> steps;
  for (std::size_t i = 1; i < times.size(); ++i)
    steps.push_back(static_cast<std::uint64_t>(std::llround((times[i] - times[i - 1]) * kRate)));
  return steps;
}

TEST(Recorder, WritesEverySampleOfEachInstrumentOnceOnTheCommonClock) {
  Sessions s(2);
  MemorySink sink(2);
  RecorderOptions options;
  options.limits.samples = 2400;
  options.flushInterval = 50ms;
  Recorder recorder(s.handles, s.rates, sink, options);
  const Clock::time_point origin = Clock::now();
  recorder.start(origin);
  waitFor([&] { return recorder.readersFinished(); });
  const Recorder::Result result = recorder.finish();

  ASSERT_FALSE(result.writerFailure);
  EXPECT_EQ(sink.finishes_, 1);
  EXPECT_GE(sink.flushes_, 1);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const InstrumentReader::Outcome& o = result.instruments[i];
    EXPECT_EQ(o.failure, HALVIK_DAQ_OK);
    EXPECT_EQ(o.stats.samplesWritten, 2400u);
    EXPECT_EQ(o.stats.samplesLostByRecorder, 0u);
    EXPECT_EQ(o.stats.samplesDropped, 0u);
    EXPECT_EQ(o.stats.gaps, 0u);
    expectEverySampleAccountedFor(o.stats);
    // The sink got the final figures, and the samples one after the other, none twice.
    EXPECT_EQ(sink.stats_[i].samplesWritten, 2400u);
    EXPECT_EQ(sink.stats_[i].samplesReceived, o.stats.samplesReceived);
    const SampleBatch& got = sink.samples_[i];
    ASSERT_EQ(got.size(), 2400u);
    for (const std::uint64_t step : stepsInPeriods(got.times)) ASSERT_EQ(step, 1u);
    // Session time 0 moved to the moment of the start on the common clock.
    EXPECT_GE(o.stats.timeOffsetSeconds, 0.0);
    EXPECT_GE(o.stats.startCallSeconds, 0.0);
    EXPECT_NEAR(got.times.front(), o.stats.timeOffsetSeconds, 1.0 / kRate + o.stats.startCallSeconds);
    EXPECT_LT(o.stats.timeOffsetSeconds, std::chrono::duration<double>(Clock::now() - origin).count());
  }
}

TEST(Recorder, SecondsCountInSessionTime) {
  Sessions s(1);
  MemorySink sink(1);
  RecorderOptions options;
  options.limits.seconds = 0.5;
  Recorder recorder(s.handles, s.rates, sink, options);
  recorder.start(Clock::now());
  waitFor([&] { return recorder.readersFinished(); });
  const Recorder::Result result = recorder.finish();
  const InstrumentStats& st = result.instruments[0].stats;
  EXPECT_EQ(st.samplesWritten, 2400u);  // 0.5 s at 4800 Hz
  const SampleBatch& got = sink.samples_[0];
  ASSERT_EQ(got.size(), 2400u);
  EXPECT_LT(got.times.back() - st.timeOffsetSeconds, 0.5);
  expectEverySampleAccountedFor(st);
}

TEST(Recorder, AStopRequestStillWritesWhatWasRead) {
  Sessions s(1);
  MemorySink sink(1);
  Recorder recorder(s.handles, s.rates, sink, RecorderOptions{});
  recorder.start(Clock::now());
  waitFor([&] { return recorder.progress()[0].samplesRead > 1000; });
  recorder.requestStop();
  waitFor([&] { return recorder.readersFinished(); });
  const Recorder::Result result = recorder.finish();
  const InstrumentStats& st = result.instruments[0].stats;
  EXPECT_EQ(st.samplesAfterEnd, 0u);
  EXPECT_EQ(st.samplesLostByRecorder, 0u);
  EXPECT_GT(st.samplesWritten, 1000u);
  EXPECT_EQ(st.samplesWritten, st.samplesReceived - st.samplesDropped);
  EXPECT_EQ(sink.samples_[0].size(), st.samplesWritten);
}

// The writer is held back while the instruments go on: their readers never wait, they count
// what did not fit, and the file's gap rows and flags say where and how much.
TEST(Recorder, AWriterThatFallsBehindLosesCountedSamplesAtMarkedGaps) {
  Sessions s(2);
  MemorySink sink(2);
  RecorderOptions options;
  options.queueCapacitySamples = 2000;
  Recorder recorder(s.handles, s.rates, sink, options);
  sink.hold();
  recorder.start(Clock::now());
  waitFor([&] {
    const auto p = recorder.progress();
    return p[0].stats.samplesLostByRecorder > 5000 && p[1].stats.samplesLostByRecorder > 5000;
  });
  // The readers went on; what they kept is what the queue holds plus the batch the writer has.
  std::uint64_t kept = 0;
  for (const auto& p : recorder.progress()) kept += p.samplesRead - p.stats.samplesLostByRecorder;
  EXPECT_LE(kept, options.queueCapacitySamples + 16384);
  EXPECT_LE(recorder.backlog(), options.queueCapacitySamples);
  sink.release();
  waitFor([&] {
    const auto p = recorder.progress()[0];
    return p.samplesRead > p.stats.samplesLostByRecorder + 8000;
  });
  recorder.requestStop();
  waitFor([&] { return recorder.readersFinished(); });
  const Recorder::Result result = recorder.finish();
  ASSERT_FALSE(result.writerFailure);

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const InstrumentStats& st = result.instruments[i].stats;
    EXPECT_GT(st.samplesLostByRecorder, 5000u);
    EXPECT_EQ(st.samplesDropped, 0u);
    expectEverySampleAccountedFor(st);
    const SampleBatch& got = sink.samples_[i];
    ASSERT_EQ(got.size(), st.samplesWritten);

    // Each recorder gap: its exact count, a flag on the sample after it, and a time step
    // over exactly that many samples.
    const std::vector<std::uint64_t> steps = stepsInPeriods(got.times);
    std::uint64_t counted = 0;
    std::vector<bool> atGap(got.size(), false);
    for (const GapRow& g : sink.gaps_[i]) {
      ASSERT_EQ(g.source, GapSource::kRecorder);
      ASSERT_GT(g.index, 0u);
      ASSERT_LT(g.index, got.size());
      EXPECT_EQ(got.times[g.index], g.timeSeconds);
      EXPECT_NE(got.flags[g.index] & HALVIK_DAQ_FLAG_DISCONTINUITY, 0u);
      EXPECT_EQ(steps[g.index - 1], g.lost + 1);
      atGap[g.index] = true;
      counted += g.lost;
    }
    EXPECT_EQ(counted, st.samplesLostByRecorder);
    EXPECT_EQ(st.gaps, sink.gaps_[i].size());
    for (std::size_t k = 1; k < got.size(); ++k) {
      if (!atGap[k]) {
        ASSERT_EQ(steps[k - 1], 1u) << "at " << k;
        ASSERT_EQ(got.flags[k] & HALVIK_DAQ_FLAG_DISCONTINUITY, 0u) << "at " << k;
      }
    }
  }
}

TEST(Recorder, AFailingSinkStopsTheRecordingWithItsText) {
  Sessions s(2);
  MemorySink sink(2);
  sink.failAppends();
  Recorder recorder(s.handles, s.rates, sink, RecorderOptions{});
  recorder.start(Clock::now());
  // No limits: only the writer's failure can end it.
  waitFor([&] { return recorder.readersFinished(); });
  EXPECT_TRUE(recorder.writerFailed());
  const Recorder::Result result = recorder.finish();
  ASSERT_TRUE(result.writerFailure);
  EXPECT_EQ(*result.writerFailure, "disk full");
  EXPECT_EQ(sink.finishes_, 0);
  for (const auto& o : result.instruments) EXPECT_EQ(o.failure, HALVIK_DAQ_OK);
}

}  // namespace
}  // namespace cli
