/*
 * Checks ReadPacing, which decides whether the next serial read should wait to gather more bytes,
 * and timerKeepsWindow, which judges whether timer trials can keep that wait. Each case replays a
 * history of returned reads and writes, then asks gatherUntil at a given time. A deadline means
 * the read waits until then; none means it looks at once. The deadline is the latest return that
 * brought some bytes plus the 1500 µs window. An empty read, a full buffer or a write clears it,
 * and a later return with bytes sets a new one.
 */
#include "vx3600/driver/read_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vx3600/driver/serial_rules.h"  // kSerialReadChunkBytes

namespace halvik::vx3600 {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPacing::Clock;

// An origin one hour past the epoch, so every test time is well away from zero.
const Clock::time_point kT0 = Clock::time_point{} + 1h;
constexpr auto kWindow = 1500us;

// What happened before the read, and when that read starts, relative to kT0.
struct Step {
  // Returned feeds returned(bytes, filled, kT0 + at); Wrote calls wrote() and ignores the other
  // fields.
  enum Kind { Returned, Wrote } kind;
  std::size_t bytes = 0;
  bool filled = false;
  Clock::duration at{};
};

struct PacingCase {
  const char* label;
  std::vector<Step> history;
  Clock::duration readAt;
  std::optional<Clock::duration> until;  // relative to kT0; none: the read looks at once
};

class ReadPacingTest : public ::testing::TestWithParam<PacingCase> {};

TEST_P(ReadPacingTest, DecidesWhenTheNextReadLooks) {
  const PacingCase& c = GetParam();
  ReadPacing pacing(kWindow);
  for (const Step& s : c.history) {
    if (s.kind == Step::Returned) {
      pacing.returned(s.bytes, s.filled, kT0 + s.at);
    } else {
      pacing.wrote();
    }
  }
  const auto until = pacing.gatherUntil(kT0 + c.readAt);
  ASSERT_EQ(until.has_value(), c.until.has_value());
  if (until) {
    EXPECT_EQ(*until, kT0 + *c.until);
  }
}

// Worked deadlines: bytes returned at 700 µs after a write give 700 + 1500 = 2200 µs, and a second
// return at 1600 µs moves the deadline to 3100 µs. Asking at exactly 1500 µs, the end of the
// window, already looks at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPacingTest,
    ::testing::Values(
        PacingCase{"FirstReadLooksAtOnce", {}, 0us, std::nullopt},
        PacingCase{"RightAfterBytesWaitsOutTheWindow", {{Step::Returned, 420, false, 0us}}, 10us, 1500us},
        PacingCase{"WindowCountsFromTheReturnNotFromTheCall", {{Step::Returned, 420, false, 0us}}, 1000us, 1500us},
        PacingCase{"WindowOverLooksAtOnce", {{Step::Returned, 420, false, 0us}}, 1500us, std::nullopt},
        PacingCase{"LongAfterLooksAtOnce", {{Step::Returned, 420, false, 0us}}, 30ms, std::nullopt},
        PacingCase{"AfterAnEmptyReadLooksAtOnce",
                   {{Step::Returned, 420, false, 0us}, {Step::Returned, 0, false, 200us}}, 300us, std::nullopt},
        PacingCase{"AfterAFullBufferLooksAtOnce", {{Step::Returned, kSerialReadChunkBytes, true, 0us}}, 10us,
                   std::nullopt},
        PacingCase{"AfterAWriteLooksAtOnce", {{Step::Returned, 420, false, 0us}, {Step::Wrote}}, 10us, std::nullopt},
        PacingCase{"BytesAfterAWritePaceAgain",
                   {{Step::Returned, 420, false, 0us}, {Step::Wrote}, {Step::Returned, 8, false, 700us}}, 800us,
                   2200us},
        PacingCase{"TheLatestReturnCounts",
                   {{Step::Returned, 420, false, 0us}, {Step::Returned, 280, false, 1600us}}, 1700us, 3100us}),
    [](const ::testing::TestParamInfo<PacingCase>& p) { return std::string(p.param.label); });

// A zero window never yields a deadline, even when asked at the instant of the return.
TEST(ReadPacingWindowTest, ZeroWindowNeverHoldsARead) {
  ReadPacing pacing(Clock::duration::zero());
  pacing.returned(420, false, kT0);
  EXPECT_FALSE(pacing.gatherUntil(kT0).has_value());
}

// The smallest trial decides. {9 ms, 1600 µs, 12 ms} keeps the window because of its 1600 µs
// trial. A best of 3000 µs, twice the window, still keeps it, a best of 7700 µs does not, and no
// trials never keep it.
TEST(TimerKeepsWindowTest, BestTrialDecides) {
  struct Case {
    const char* label;
    std::vector<Clock::duration> trials;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"OnTime", {1500us, 1550us, 1600us}, true},
      {"OneTrialDisturbedByLoad", {9ms, 1600us, 12ms}, true},
      {"TwiceTheWindowStillHolds", {3000us}, true},
      {"CoarseTick", {7800us, 8100us, 7700us}, false},
      {"SystemTick", {15600us, 15600us, 15600us}, false},
      {"NoTrial", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timerKeepsWindow(c.trials, kWindow), c.keeps) << c.label;
  }
  // A zero window is never kept, even by a 0 µs trial.
  EXPECT_FALSE(timerKeepsWindow(std::vector<Clock::duration>{0us}, Clock::duration::zero()));
}

}  // namespace
}  // namespace halvik::vx3600
