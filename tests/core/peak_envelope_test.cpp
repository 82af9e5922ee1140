/*
 * Tests peakEnvelope, which thins a plot series to at most a given number of points. It keeps the
 * first and last point and, for each bucket of interior points, that bucket's maximum and minimum
 * in index order. The series helper uses the index as x, so results are checked by listing the
 * surviving x values. Flags and breaks of dropped points are expected to move onto the next
 * emitted point.
 */
#include "core/peak_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "throws_with.h"

namespace halvik {
namespace {

using test::throwsWith;

std::vector<PlotPoint> series(const std::vector<double>& ys) {
  std::vector<PlotPoint> points;
  for (std::size_t i = 0; i < ys.size(); ++i) points.push_back({static_cast<double>(i), ys[i], false, false});
  return points;
}

std::vector<double> xs(const std::vector<PlotPoint>& points) {
  std::vector<double> out;
  for (const PlotPoint& p : points) out.push_back(p.x);
  return out;
}

TEST(PeakEnvelope, KeepsEndsAndBucketExtremesInIndexOrder) {
  // Maximum before minimum in the single bucket of points 1 to 8.
  const auto points = series({5, 1, 2, 9, 3, 4, -7, 6, 0, 5});
  // A maximum of 4 leaves two interior slots, so there is one bucket of points 1 to 8: its maximum
  // 9 is at x 3 and its minimum -7 at x 6.
  EXPECT_EQ(xs(peakEnvelope(points, 4)), (std::vector<double>{0, 3, 6, 9}));
  // Ties: the first occurrence wins; a flat bucket yields one point.
  EXPECT_EQ(xs(peakEnvelope(series({0, 2, 1, 2, 1, 0}), 4)), (std::vector<double>{0, 1, 2, 5}));
  EXPECT_EQ(xs(peakEnvelope(series({0, 3, 3, 3, 3, 0}), 4)), (std::vector<double>{0, 1, 5}));
  // Two buckets of 1..4 and 5..8; an odd maximum rounds the bucket count down.
  const auto two = series({0, 1, 5, -5, 2, 8, 1, 1, -8, 0});
  // A maximum of 6 leaves four interior slots, giving two buckets. The first has its maximum 5 at
  // x 2 and minimum -5 at x 3; the second has 8 at x 5 and -8 at x 8. A maximum of 7 leaves five
  // slots, which round down to the same two buckets.
  EXPECT_EQ(xs(peakEnvelope(two, 6)), (std::vector<double>{0, 2, 3, 5, 8, 9}));
  EXPECT_EQ(xs(peakEnvelope(two, 7)), (std::vector<double>{0, 2, 3, 5, 8, 9}));
}

TEST(PeakEnvelope, CopiesShortSeriesAndRefusesTinyMaxima) {
  const auto points = series({1, 2, 3, 4});
  // A series no longer than the maximum comes back unchanged, and an empty series comes back
  // empty.
  EXPECT_EQ(xs(peakEnvelope(points, 4)), xs(points));
  EXPECT_EQ(xs(peakEnvelope(points, 100)), xs(points));
  EXPECT_TRUE(peakEnvelope({}, 4).empty());
  for (std::size_t m : {0u, 1u, 3u})
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { peakEnvelope(points, m); },
                                                  "Envelope needs at least four points"))
        << m;
}

TEST(PeakEnvelope, LongSeriesStaysWithinTheMaximumAndKeepsTheExtremes) {
  std::vector<double> ys;
  for (int i = 0; i < 10007; ++i) ys.push_back(std::sin(i * 0.01) * 100 + (i % 13));
  ys[4321] = 1000;
  ys[8765] = -1000;
  const auto points = series(ys);
  // 10006 is one below the series length, the smallest possible thinning; 4 and 5 force a single
  // bucket.
  for (std::size_t m : {4u, 5u, 100u, 1001u, 10006u}) {
    const auto out = peakEnvelope(points, m);
    EXPECT_LE(out.size(), m);
    // At least both ends and one extreme must survive.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front().x, 0.0);
    EXPECT_EQ(out.back().x, 10006.0);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].x, out[i].x) << m;
    const auto has = [&](double x) {
      return std::any_of(out.begin(), out.end(), [x](const PlotPoint& p) { return p.x == x; });
    };
    EXPECT_TRUE(has(4321)) << m;
    EXPECT_TRUE(has(8765)) << m;
  }
}

TEST(PeakEnvelope, CarriesFlagsOfSkippedPoints) {
  // Emitted: 0, 3 (max), 6 (min), 9.
  auto points = series({0, 1, 2, 9, 3, 4, -7, 6, 0, 5});
  points[2].flagged = true;       // skipped before 3
  points[4].breakBefore = true;   // skipped between 3 and 6
  points[8].flagged = true;       // skipped before the last point
  auto out = peakEnvelope(points, 4);
  ASSERT_EQ(xs(out), (std::vector<double>{0, 3, 6, 9}));
  EXPECT_FALSE(out[0].flagged);
  EXPECT_TRUE(out[1].flagged);
  EXPECT_FALSE(out[2].flagged);
  EXPECT_TRUE(out[3].flagged);
  EXPECT_FALSE(out[1].breakBefore);
  // The break on the skipped point 4 moves onto point 6, the next point emitted.
  EXPECT_TRUE(out[2].breakBefore);
  EXPECT_FALSE(out[3].breakBefore);

  // A skipped break after an emitted point that already breaks is not repeated; own flags are kept.
  points = series({0, 1, 2, 9, 3, 4, -7, 6, 0, 5});
  points[3].breakBefore = true;
  points[5].breakBefore = true;
  points[9].flagged = true;
  out = peakEnvelope(points, 4);
  // Point 3 keeps its own break, and the skipped break at point 5 is not copied onto point 6
  // because point 3 already breaks.
  EXPECT_TRUE(out[1].breakBefore);
  EXPECT_FALSE(out[2].breakBefore);
  EXPECT_TRUE(out[3].flagged);
  EXPECT_FALSE(out[2].flagged);
}

}  // namespace
}  // namespace halvik
