/*
 * Tests the timing rules of SampleRate and SampleBlock::secondsAt. A rate is a
 * numerator/denominator fraction that is compared after reduction. A block's sample time comes
 * either from its first index and rate, or from a time anchor plus the rate or a measured period.
 * Invalid rates raise invalid_argument, while bad anchors, bad periods and index overflow raise
 * runtime_error, each with a fixed text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/records.h"
#include "throws_with.h"
#include "timed_block.h"

namespace halvik {
namespace {

using test::throwsWith;
using test::timedBlock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

// ---- SampleRate ----

TEST(SampleRate, EqualityComparesReducedFractionsOfValidRates) {
  struct Case {
    SampleRate a;
    SampleRate b;
    bool equal;
  };
  // Invalid rates are not reduced: 0/1 differs from 0/2, and zero-denominator rates are equal only
  // when identical. The largest numerator over itself reduces to 1/1.
  const Case cases[] = {
      {{1200, 2}, {600, 1}, true},   {{4800, 1}, {4800, 1}, true},  {{4800, 1}, {2400, 1}, false},
      {{3, 9}, {1, 3}, true},        {{2, 3}, {3, 2}, false},       {{0, 1}, {0, 1}, true},
      {{0, 1}, {0, 2}, false},       {{4800, 0}, {4800, 0}, true},  {{9600, 0}, {4800, 0}, false},
      {{4800, 1}, {4800, 0}, false}, {{kMaxIndex, kMaxIndex}, {1, 1}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.numerator << "/" << c.a.denominator << " vs " << c.b.numerator << "/"
                                   << c.b.denominator;
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // A default rate has denominator 1.
  EXPECT_EQ(SampleRate{}.denominator, 1u);
}

TEST(SampleRate, HertzAndSecondsAt) {
  EXPECT_EQ((SampleRate{4800, 1}.hertz()), 4800.0);
  EXPECT_EQ((SampleRate{1, 4}.hertz()), 0.25);
  // 9600 samples at 4800 Hz take 2 s; one sample at 1/4 Hz takes 4 s.
  EXPECT_EQ((SampleRate{4800, 1}.secondsAt(9600)), 2.0);
  EXPECT_EQ((SampleRate{1, 4}.secondsAt(1)), 4.0);
  for (const SampleRate rate : {SampleRate{0, 1}, SampleRate{4800, 0}, SampleRate{0, 0}}) {
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rate.hertz(); }, "Invalid sample rate"));
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rate.secondsAt(0); }, "Invalid sample rate"));
  }
}

// ---- SampleBlock::secondsAt ----


TEST(SampleBlockSeconds, FromIndexAnchorOrPeriod) {
  SampleBlock block = timedBlock(4800);
  // Without an anchor, time is the absolute index over the rate: first index 4800 at 4800 Hz gives
  // 1 s, and 2400 more samples give 1.5 s.
  EXPECT_EQ(block.secondsAt(0), 1.0);
  EXPECT_EQ(block.secondsAt(2400), 1.5);
  block.timeAnchor = 2.5;
  // An anchor replaces the index time at the block's first sample, and 480 samples at 4800 Hz add
  // 0.1 s.
  EXPECT_EQ(block.secondsAt(0), 2.5);
  EXPECT_EQ(block.secondsAt(480), 2.6);
  block.samplePeriod = 0.001;
  // A measured period counts from the anchor: 2.5 + 3 × 0.001 = 2.503.
  EXPECT_DOUBLE_EQ(block.secondsAt(3), 2.503);
  // A measured period ignores the nominal rate, even an invalid one.
  block.sampleRate = {0, 1};
  EXPECT_DOUBLE_EQ(block.secondsAt(1), 2.501);
  // Zero is a valid time.
  EXPECT_EQ(timedBlock(0).secondsAt(0), 0.0);
  // The largest index still has a time.
  EXPECT_GT(timedBlock(kMaxIndex).secondsAt(0), 0.0);
}

TEST(SampleBlockSeconds, RefusesWhatHasNoTime) {
  struct Case {
    const char* name;
    SampleBlock block;
    std::size_t index;
    bool runtime;  // else invalid_argument
    std::string text;
  };
  // Builds a timed block at the given first index, then applies the case's single change.
  auto with = [](std::uint64_t first, auto change) {
    SampleBlock b = timedBlock(first);
    change(b);
    return b;
  };
  const Case cases[] = {
      {"period without anchor", with(0, [](SampleBlock& b) { b.samplePeriod = 0.001; }), 0, true,
       "Sample period requires time anchor"},
      {"period without anchor, index overflowing",
       with(kMaxIndex, [](SampleBlock& b) { b.samplePeriod = 0.001; }), 1, true,
       "Sample period requires time anchor"},
      {"index overflow", with(kMaxIndex, [](SampleBlock&) {}), 1, true, "Sample index overflow"},
      {"index overflow with anchor", with(kMaxIndex, [](SampleBlock& b) { b.timeAnchor = 0.0; }), 1, true,
       "Sample index overflow"},
      {"index overflow with period",
       with(kMaxIndex - 1, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = 0.001; }), 2, true,
       "Sample index overflow"},
      {"zero period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = 0.0; }), 0, true,
       "Invalid sample period"},
      {"negative period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = -0.001; }), 0, true,
       "Invalid sample period"},
      {"NaN period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = kNaN; }), 0, true,
       "Invalid sample period"},
      {"infinite period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = kInf; }), 0, true,
       "Invalid sample period"},
      {"zero rate", with(0, [](SampleBlock& b) { b.sampleRate = {0, 1}; }), 0, false, "Invalid sample rate"},
      {"zero denominator", with(0, [](SampleBlock& b) { b.sampleRate = {4800, 0}; }), 0, false,
       "Invalid sample rate"},
      {"negative anchor", with(0, [](SampleBlock& b) { b.timeAnchor = -0.5; }), 0, true, "Invalid sample timestamp"},
      {"NaN anchor", with(0, [](SampleBlock& b) { b.timeAnchor = kNaN; }), 0, true, "Invalid sample timestamp"},
      {"infinite anchor with period",
       with(0, [](SampleBlock& b) { b.timeAnchor = kInf; b.samplePeriod = 0.001; }), 0, true,
       "Invalid sample timestamp"},
      {"huge period", with(0, [](SampleBlock& b) { b.timeAnchor = 0.0; b.samplePeriod = 1e308; }), 10, true,
       "Invalid sample timestamp"},
  };
  for (const Case& c : cases) {
    const auto call = [&] { c.block.secondsAt(c.index); };
    // The runtime flag chooses which exception type the case expects.
    if (c.runtime) {
      EXPECT_TRUE(throwsWith<std::runtime_error>(call, c.text)) << c.name;
    } else {
      EXPECT_TRUE(throwsWith<std::invalid_argument>(call, c.text)) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvik
