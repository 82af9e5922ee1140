// The live plot's columns and the figures beside them.
#include "serve_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halvik_daq.h"

namespace cli {
namespace {

struct Samples {
  std::vector<double> times, values;
  std::vector<std::uint32_t> flags;

  Samples(double rate, std::size_t n, double start = 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      times.push_back(start + static_cast<double>(i) / rate);
      values.push_back(100.0 + std::sin(static_cast<double>(i) * 0.01));
      flags.push_back(0);
    }
  }
};

TEST(LiveTrace, AOneSampleSpikeAt38400HzShowsInItsColumn) {
  constexpr double kRate = 38400.0;
  Samples s(kRate, 38400);  // one second
  s.values[20001] = 5000.0;
  s.values[30002] = -5000.0;
  LiveTrace trace(10.0 / 2400, 2400);
  trace.add(s.times, s.values, s.flags);
  const std::vector<PlotColumn> cols = trace.since(0);
  ASSERT_EQ(cols.size(), 240u);  // 1 s of 4.17 ms columns
  double top = -1e9, bottom = 1e9;
  std::size_t spikeColumns = 0;
  for (const PlotColumn& c : cols) {
    top = std::max(top, c.max);
    bottom = std::min(bottom, c.min);
    if (c.max > 1000 || c.min < -1000) ++spikeColumns;
  }
  EXPECT_EQ(top, 5000.0);
  EXPECT_EQ(bottom, -5000.0);
  EXPECT_EQ(spikeColumns, 2u);
  // The spike's column is the one its time falls in.
  const double t = s.times[20001];
  for (const PlotColumn& c : cols) {
    if (c.max == 5000.0) {
      EXPECT_TRUE(c.time <= t && t < c.time + trace.columnSeconds()) << c.time;
    }
  }
}

TEST(LiveTrace, InvalidSamplesStayOutOfThePlot) {
  Samples s(1000.0, 10);
  s.values[2] = 1e6;
  s.flags[2] = HALVIK_DAQ_FLAG_ALARM;
  s.values[3] = std::nan("");
  s.flags[3] = HALVIK_DAQ_FLAG_NOT_FINITE;
  s.values[4] = -1e6;
  s.flags[4] = HALVIK_DAQ_FLAG_NOT_FINITE;
  s.values[5] = 1e5;
  s.flags[5] = HALVIK_DAQ_FLAG_OUT_OF_RANGE | HALVIK_DAQ_FLAG_DISCONTINUITY;  // still a value
  LiveTrace trace(1.0, 10);
  trace.add(s.times, s.values, s.flags);
  const auto cols = trace.since(0);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].max, 1e5);
  EXPECT_GT(cols[0].min, 99.0);
}

TEST(LiveTrace, TheOpenColumnComesAgainGrownAndOldColumnsMakeRoom) {
  LiveTrace trace(0.1, 5);
  Samples first(100.0, 15);  // columns 0 and 1 (1 open, half full)
  trace.add(first.times, first.values, first.flags);
  auto cols = trace.since(0);
  ASSERT_EQ(cols.size(), 2u);
  const std::uint64_t open = cols.back().sequence;
  EXPECT_EQ(cols.front().sequence + 1, open);

  Samples more(100.0, 5, 0.15);
  more.values.back() = 999.0;  // t = 0.19, still the open column
  trace.add(more.times, more.values, more.flags);
  cols = trace.since(open);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].sequence, open);
  EXPECT_EQ(cols[0].max, 999.0);

  Samples later(100.0, 60, 0.2);  // six more columns; five are kept
  trace.add(later.times, later.values, later.flags);
  cols = trace.since(0);
  ASSERT_EQ(cols.size(), 5u);
  for (std::size_t i = 1; i < cols.size(); ++i) EXPECT_EQ(cols[i].sequence, cols[i - 1].sequence + 1);
  EXPECT_NEAR(cols.back().time, 0.7, 1e-9);
  EXPECT_TRUE(trace.since(cols.back().sequence + 1).empty());

  // A new run: the times start again; the sequences go on, so a page asking from its last
  // column gets every column of the new run.
  trace.clear();
  EXPECT_TRUE(trace.since(0).empty());
  Samples again(100.0, 10);
  trace.add(again.times, again.values, again.flags);
  cols = trace.since(open);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_GT(cols[0].sequence, open);
  EXPECT_EQ(cols[0].time, 0.0);
}

TEST(LiveFigures, PeakValleyLatestAndFlags) {
  LiveFigures f;
  Samples s(100.0, 5);
  s.values = {1.0, 7.0, -3.0, 1e9, 2.0};
  s.flags = {HALVIK_DAQ_FLAG_SIMULATED, 0, 0, HALVIK_DAQ_FLAG_ALARM, HALVIK_DAQ_FLAG_OUT_OF_RANGE};
  f.add(s.times, s.values, s.flags);
  EXPECT_EQ(f.samples, 5u);
  EXPECT_EQ(f.peak, 7.0);  // the alarm's value is no peak
  EXPECT_EQ(f.valley, -3.0);
  EXPECT_EQ(f.latest, 2.0);
  EXPECT_EQ(f.latestFlags, HALVIK_DAQ_FLAG_OUT_OF_RANGE);
  EXPECT_EQ(f.flagsSeen, HALVIK_DAQ_FLAG_SIMULATED | HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_OUT_OF_RANGE);

  f.resetPeaks();
  EXPECT_FALSE(f.peak.has_value());
  Samples next(100.0, 1, 1.0);
  next.values = {0.5};
  f.add(next.times, next.values, next.flags);
  EXPECT_EQ(f.peak, 0.5);
  EXPECT_EQ(f.valley, 0.5);
  EXPECT_EQ(f.flagsSeen & HALVIK_DAQ_FLAG_ALARM, HALVIK_DAQ_FLAG_ALARM);  // flags stay seen
}

}  // namespace
}  // namespace cli
