// The clock-ratio smoother: late arrivals do not pull the ratio, prompt ones carry the
// weight of their whole window, implausible ratios are ignored.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vx3600/driver/clock_ratio.h"

namespace {

using halvik::vx3600::ClockRatioSmoother;

struct Observation {
  double ratio;
  double hostSeconds;
};

struct Case {
  const char* label;
  std::vector<Observation> observed;
  double closeAt;
  double expected;
};

TEST(ClockRatioSmoother, FoldsTheLowestRatioOfEachWindowWithTheWeightOfItsPackets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto weight = [](int packets) { return 1.0 - std::pow(0.99, packets); };
  const Case cases[] = {
      {"one packet weighs 1 %", {{1.02, 1.0}}, 1.25, 1.0 + 0.02 * weight(1)},
      {"late packets of the same window do not count",
       {{1.04, 1.0}, {1.01, 1.1}, {1.03, 1.2}},
       1.3,
       1.0 + 0.01 * weight(3)},
      {"a burst below 1 counts as much as its packets", {{0.99, 2.0}, {0.99, 2.0}, {0.99, 2.0}, {0.99, 2.0}}, 2.25,
       1.0 - 0.01 * weight(4)},
      {"a window not yet due is not folded", {{1.02, 1.0}, {1.01, 1.2}}, 1.24, 1.0},
      {"ratios outside the window of plausible ones are ignored",
       {{0.95, 1.0}, {1.05, 1.0}, {0.5, 1.0}, {nan, 1.0}, {std::numeric_limits<double>::infinity(), 1.0}},
       5.0,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClockRatioSmoother smoother;
    for (const Observation& o : c.observed) smoother.observe(o.ratio, o.hostSeconds);
    smoother.closeDueWindow(c.closeAt);
    EXPECT_DOUBLE_EQ(smoother.ratio(), c.expected);
  }
}

TEST(ClockRatioSmoother, WindowsFollowEachOtherAndResetForgetsEverything) {
  ClockRatioSmoother smoother;
  smoother.observe(1.02, 0.0);
  smoother.closeDueWindow(0.3);
  const double afterFirst = smoother.ratio();
  EXPECT_DOUBLE_EQ(afterFirst, 1.0 + 0.02 * 0.01);
  // A closed window is folded once only.
  smoother.closeDueWindow(10.0);
  EXPECT_DOUBLE_EQ(smoother.ratio(), afterFirst);
  // The next window starts with its own first packet, not at the last close.
  smoother.observe(1.03, 5.0);
  smoother.closeDueWindow(5.2);
  EXPECT_DOUBLE_EQ(smoother.ratio(), afterFirst);
  smoother.closeDueWindow(5.25);
  EXPECT_DOUBLE_EQ(smoother.ratio(), afterFirst + (1.03 - afterFirst) * 0.01);

  smoother.observe(1.04, 6.0);
  smoother.reset();
  smoother.closeDueWindow(100.0);
  EXPECT_DOUBLE_EQ(smoother.ratio(), 1.0);
}

TEST(ClockRatioSmoother, SettlesOnTheHostClockRateDespiteLateDeliveries) {
  // A host clock 0.3 % fast; every packet arrives late by 0 to 40 ms, only one in twenty
  // within 0.1 ms. The lag must not show in the ratio.
  ClockRatioSmoother smoother;
  const double offset = 0.004;
  for (int packet = 0; packet < 20000; ++packet) {
    const double device = 1.0 + packet * 0.001;
    const double lag = packet % 20 == 0 ? 0.0001 : 0.002 * (packet % 20);
    const double host = offset + device * 1.003 + lag;
    if (packet % 5 == 0) smoother.closeDueWindow(host);
    smoother.observe((host - offset) / device, host);
  }
  EXPECT_NEAR(smoother.ratio(), 1.003, 1e-5);  // 0.2 ms over the 21 s
}

}  // namespace
