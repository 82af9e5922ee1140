/*
 * Checks that GapTracker turns the discontinuity flags, the time steps between samples and a
 * batch's lostBefore count into gap rows. Each case feeds batches to one tracker in order and
 * checks each row's index, lost count, source and time. Indices count across the batches by how
 * many samples came before each one. The tracker keeps state between scan calls, so a flagged run
 * that crosses a batch boundary makes one row.
 */
#include "gap_tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvik_daq.h"

namespace cli {
namespace {

constexpr double kRate = 1000.0;
constexpr std::uint32_t kGap = HALVIK_DAQ_FLAG_DISCONTINUITY;

// A batch of samples at the given sample indices (time = index / rate), with flags.
SampleBatch batch(std::vector<std::uint64_t> indices, std::vector<std::uint32_t> flags, std::uint64_t lostBefore = 0) {
  SampleBatch b;
  b.resize(indices.size());
  // Because times are index / kRate, a step of k indices is k sample periods, so k - 1 samples are
  // missing. For example, 1 to 11 means 9 are lost.
  for (std::size_t i = 0; i < indices.size(); ++i) b.times[i] = static_cast<double>(indices[i]) / kRate;
  b.flags = flags;
  b.lostBefore = lostBefore;
  return b;
}

struct Expected {
  std::uint64_t index;
  std::uint64_t lost;
  GapSource source;
};

struct Case {
  const char* name;
  std::vector<SampleBatch> batches;  // stored one after the other
  std::vector<Expected> rows;
};

TEST(GapTracker, RowsWhereSamplesWereLost) {
  // Worked numbers: 1 to 152 is 151 periods, so 150 are missing. The recorder reports 100 of them,
  // which leaves 50 for acquisition at the same index. In the two-runs case, 0 to 5 gives 4 and 7
  // to 20 gives 12. Across batches, 1 to 10 gives 8, and the flagged 11 continues the same gap.
  const std::vector<Case> cases = {
      {"no loss", {batch({0, 1, 2}, {0, 0, 0}), batch({3, 4}, {0, 0})}, {}},
      {"the recorder's loss, counted exactly",
       {batch({0, 1}, {0, 0}), batch({102, 103}, {kGap, 0}, 100)},
       {{2, 100, GapSource::kRecorder}}},
      {"the recorder's loss after one the time step shows before it",
       {batch({0, 1}, {0, 0}), batch({152, 153}, {kGap, 0}, 100)},
       {{2, 100, GapSource::kRecorder}, {2, 50, GapSource::kAcquisition}}},
      {"a flagged block after a time jump: one row, counted from the step",
       {batch({0, 1, 11, 12, 13, 14}, {0, 0, kGap, kGap, kGap, 0})},
       {{2, 9, GapSource::kAcquisition}}},
      {"a flagged run without a jump: where, count unknown",
       {batch({0, 1, 2, 3}, {0, kGap, kGap, 0})},
       {{1, 0, GapSource::kAcquisition}}},
      {"two separate flagged runs",
       {batch({0, 5, 6, 7, 20}, {0, kGap, kGap, 0, kGap})},
       {{1, 4, GapSource::kAcquisition}, {4, 12, GapSource::kAcquisition}}},
      {"a flagged run across two batches is one gap",
       {batch({0, 1, 10}, {0, 0, kGap}), batch({11, 12}, {kGap, 0})},
       {{2, 8, GapSource::kAcquisition}}},
      {"a flagged first sample: nothing before it to measure",
       {batch({0, 1}, {kGap, 0})},
       {{0, 0, GapSource::kAcquisition}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapTracker tracker(kRate);
    std::vector<GapRow> rows;
    std::uint64_t stored = 0;
    for (const SampleBatch& b : c.batches) {
      // The second argument is the number of samples before this batch, so a row in the second
      // batch gets a run-wide index such as 2 rather than 0.
      const auto found = tracker.scan(b, stored);
      rows.insert(rows.end(), found.begin(), found.end());
      stored += b.size();
    }
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].index, c.rows[i].index) << "row " << i;
      EXPECT_EQ(rows[i].lost, c.rows[i].lost) << "row " << i;
      EXPECT_EQ(rows[i].source, c.rows[i].source) << "row " << i;
      // The expected time is the time of the sample at the row's index, taken from the first or
      // the second batch by that offset. This lookup only covers cases with at most two batches.
      EXPECT_DOUBLE_EQ(rows[i].timeSeconds, c.batches.size() == 1 || rows[i].index < c.batches[0].size()
                                                ? c.batches[0].times[rows[i].index]
                                                : c.batches[1].times[rows[i].index - c.batches[0].size()]);
    }
  }
}

}  // namespace
}  // namespace cli
