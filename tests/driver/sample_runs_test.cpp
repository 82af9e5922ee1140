// Splitting a packet into runs of equal companion status.
#include "vx3600/driver/sample_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using halvik::vx3600::SampleRun;
using halvik::vx3600::statusRuns;

// Each expected run is a half-open range of sample indices, begin then end, as {0, 15} covers all
// fifteen samples of one status.
struct Case {
  const char* label;
  std::vector<std::uint32_t> status;
  std::vector<SampleRun> runs;
};

// Samples alternate between status 0 and 16, so every sample differs from its neighbour.
std::vector<std::uint32_t> alternating(std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i % 2 == 0 ? 0 : 16);
  return out;
}

// One run per sample: sample i alone, from i to i + 1.
std::vector<SampleRun> singles(std::uint32_t n) {
  std::vector<SampleRun> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back({i, i + 1});
  return out;
}

TEST(StatusRuns, SplitWhereTheStatusChanges) {
  const Case cases[] = {
      {"no samples", {}, {}},
      {"one sample", {16}, {{0, 1}}},
      {"one status throughout", std::vector<std::uint32_t>(15, 8), {{0, 15}}},
      {"break after the first", {0, 8, 8, 8}, {{0, 1}, {1, 4}}},
      {"break before the last", {0, 0, 0, 16}, {{0, 3}, {3, 4}}},
      {"a status returns: a new run", {8, 0, 0, 8}, {{0, 1}, {1, 3}, {3, 4}}},
      {"flags combined differ from each flag", {8, 24, 16}, {{0, 1}, {1, 2}, {2, 3}}},
      {"every sample its own run", alternating(32), singles(32)},
      {"no more than a packet's samples", alternating(33), singles(32)},
  };
  // The 33-sample case expects only 32 single runs: the sample past 32 is left out, not given a
  // run of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto runs = statusRuns(c.status);
    // The result is copied into a vector so it can be compared with the expected runs as a whole.
    EXPECT_EQ(std::vector<SampleRun>(runs.begin(), runs.end()), c.runs);
  }
}

}  // namespace
