// The progress line, the rate meter and the monitor's screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "halvik_daq.h"
#include "monitor_view.h"
#include "progress_line.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// The backlog is also shown in seconds against the nominal rate: 1200 / 4800 Hz = 0.25 s. 12.46 s
// and 4800.04 Hz are rounded to one decimal.
TEST(ProgressLine, ShowsTheFiguresAndSaysWhenTheWriterLost) {
  ProgressFigures f;
  f.name = "HV36A0042";
  f.elapsedSeconds = 12.46;
  f.samples = 59904;
  f.rateHz = 4800.04;
  f.nominalRateHz = 4800;
  f.dropped = 3;
  f.backlog = 1200;
  EXPECT_EQ(progressLine(f), "HV36A0042  12.5 s  59904 samples  4800.0 Hz  dropped 3  backlog 1200 (0.25 s)");
  // The tail order is captures, then LOST, then done.
  f.lost = 512;
  f.finished = true;
  EXPECT_EQ(
      progressLine(f),
      "HV36A0042  12.5 s  59904 samples  4800.0 Hz  dropped 3  backlog 1200 (0.25 s)  LOST 512 (writer behind)  done");
  f.captures = 3;
  EXPECT_EQ(progressLine(f),
            "HV36A0042  12.5 s  59904 samples  4800.0 Hz  dropped 3  backlog 1200 (0.25 s)  captures 3  LOST 512 "
            "(writer behind)  done");
  f.captures.reset();
  f.lost = 0;
  // finished is still true here, yet the line ends in FAILED alone, so FAILED takes the place of
  // done.
  f.failed = true;
  EXPECT_EQ(progressLine(f), "HV36A0042  12.5 s  59904 samples  4800.0 Hz  dropped 3  backlog 1200 (0.25 s)  FAILED");
}

// The rate is the sample difference over the time difference within the last second. From 0 to 500
// ms, 2400 samples gives 4800 Hz. At 2000 ms only the 1000 ms reading (4800) is left as the start:
// 2000 samples in 1 s. At 3000 ms there are no new samples, so 0 Hz.
TEST(RateMeter, RateOverTheLastSecond) {
  RateMeter m;
  const RateMeter::Clock::time_point t0{};
  EXPECT_EQ(m.update(t0, 0), 0.0);
  EXPECT_DOUBLE_EQ(m.update(t0 + 500ms, 2400), 4800.0);
  EXPECT_DOUBLE_EQ(m.update(t0 + 1000ms, 4800), 4800.0);
  // The old readings leave the window: a change of pace shows within a second.
  EXPECT_DOUBLE_EQ(m.update(t0 + 2000ms, 6800), 2000.0);
  EXPECT_DOUBLE_EQ(m.update(t0 + 3000ms, 6800), 0.0);
}

// A one-second window over sample times. count includes every sample in the window, invalid ones
// too (10), while min, max and mean use only the valid ones: 15 has an alarm and 16 is NaN, so the
// mean is over eight values.
TEST(MonitorWindow, FiguresOfTheLastSecondOfValidValues) {
  MonitorWindow w(1.0);
  EXPECT_FALSE(w.summary().latest);
  EXPECT_FALSE(w.summary().mean);
  // Two seconds at 10 Hz: values 0..19; only the last second (10..19) counts.
  std::vector<double> times, values;
  std::vector<std::uint32_t> flags;
  for (int i = 0; i < 20; ++i) {
    times.push_back(i * 0.1);
    values.push_back(i);
    flags.push_back(HALVIK_DAQ_FLAG_SIMULATED);
  }
  flags[15] |= HALVIK_DAQ_FLAG_ALARM;  // invalid: left out of min/max/mean
  values[16] = std::numeric_limits<double>::quiet_NaN();
  flags[16] |= HALVIK_DAQ_FLAG_NOT_FINITE;
  // flagsSeen collects the flags of every sample added, even one already outside the window.
  flags[3] |= HALVIK_DAQ_FLAG_DISCONTINUITY;  // out of the window, but seen
  w.add(times, values, flags);
  MonitorWindow::Summary s = w.summary();
  EXPECT_EQ(s.count, 10u);
  EXPECT_EQ(*s.latest, 19.0);
  EXPECT_TRUE(s.latestValid);
  EXPECT_EQ(*s.min, 10.0);
  EXPECT_EQ(*s.max, 19.0);
  EXPECT_DOUBLE_EQ(*s.mean, (10 + 11 + 12 + 13 + 14 + 17 + 18 + 19) / 8.0);
  EXPECT_EQ(s.flagsSeen, HALVIK_DAQ_FLAG_SIMULATED | HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE |
                             HALVIK_DAQ_FLAG_DISCONTINUITY);

  // Adding t = 2.0 pushes out the sample at t = 1.0 (value 10), so min becomes 11. The new latest
  // value 5 is flagged, so it is shown but marked invalid and kept out of min.
  const double t[] = {2.0};
  const double v[] = {5.0};
  const std::uint32_t f[] = {HALVIK_DAQ_FLAG_ALARM};
  w.add(t, v, f);
  s = w.summary();
  EXPECT_EQ(*s.latest, 5.0);
  EXPECT_FALSE(s.latestValid);
  EXPECT_EQ(*s.min, 11.0);

  w.clear();
  s = w.summary();
  EXPECT_FALSE(s.latest);
  EXPECT_FALSE(s.mean);
  // clear empties the values but keeps flagsSeen.
  EXPECT_NE(s.flagsSeen & HALVIK_DAQ_FLAG_ALARM, 0u);
}

// Known bits get names in a fixed order, unknown bits are printed in hex, and no bits gives
// "none".
TEST(MonitorView, FlagNames) {
  EXPECT_EQ(flagNames(0), "none");
  EXPECT_EQ(flagNames(HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_DISCONTINUITY), "alarm, gap");
  EXPECT_EQ(flagNames(HALVIK_DAQ_FLAG_OUT_OF_RANGE | HALVIK_DAQ_FLAG_NOT_FINITE), "out of range, not finite");
  EXPECT_EQ(flagNames(HALVIK_DAQ_FLAG_SIMULATED | 0x100u), "simulated, 0x100");
}

// With width 11 and range 1000 there are five cells each side of '|', each worth 200. So 500 is
// 2.5 cells, rounded to 3, and -200 is one cell. A value past the range fills four cells and shows
// an arrow. NaN, or a range of 0, gives a blank bar.
TEST(MonitorView, RangeBar) {
  const struct {
    double value;
    const char* bar;
  } cases[] = {
      {0.0, "     |     "},    {500.0, "     |###  "},  // 2.5 of the five cells right of zero, rounded away from zero
      {1000.0, "     |#####"}, {-1000.0, "#####|     "}, {-200.0, "    #|     "},
      {2500.0, "     |####>"}, {-2500.0, "<####|     "}, {std::numeric_limits<double>::quiet_NaN(), "           "},
  };
  for (const auto& c : cases) EXPECT_EQ(rangeBar(c.value, 1000.0, 11), c.bar) << c.value;
  EXPECT_EQ(rangeBar(1.0, 0.0, 11), std::string(11, ' '));
  // With the even width 10 there are four cells left of '|', and a full-range value leaves the
  // last cell blank.
  EXPECT_EQ(rangeBar(1000.0, 1000.0, 10), "    |#### ");
}

// In the screen the bar has 20 cells each side. 250 of 1000 fills 5 cells, and the percentage is
// latest / range = 25.0 %.
TEST(MonitorView, ScreenWithAndWithoutARange) {
  MonitorView v;
  v.title = "HV36A0042 on /dev/pts/4, firmware 1.0.3";
  v.unit = "N";
  v.window.latest = 250.0;
  v.window.latestValid = true;
  v.window.min = 200.0;
  v.window.max = 300.0;
  v.window.mean = 251.5;
  v.window.count = 4800;
  v.window.flagsSeen = HALVIK_DAQ_FLAG_DISCONTINUITY;
  v.rateHz = 4799.6;
  v.nominalRateHz = 4800;
  v.dropped = 2;
  v.invalid = 1;
  v.tare = 35.5;
  v.range = 1000.0;
  v.message = "tare: offset 35.5 N";
  const std::vector<std::string> lines = monitorScreen(v);
  const std::vector<std::string> expected = {
      "halvik-daq monitor: HV36A0042 on /dev/pts/4, firmware 1.0.3",
      "",
      "  value        250 N",
      "  last second  min 200  max 300  mean 251.5 N  (4800 samples)",
      "  rate         4799.6 Hz (nominal 4800 Hz)",
      "  dropped      2    invalid 1",
      "  flags seen   gap",
      "  tare         35.5 N",
      "  peak         -    valley -",
      "  limits       none set",
      "  range        -1000 [                    |#####               ] 1000 N  25.0 %",
      "",
      "  t tare   c clear tare   r reset peak, valley and limit counts   q quit",
      "  tare: offset 35.5 N",
  };
  EXPECT_EQ(lines, expected);

  v.range.reset();
  v.window.latestValid = false;
  const std::vector<std::string> plain = monitorScreen(v);
  EXPECT_EQ(plain[2], "  value        250 N  (invalid)");
  EXPECT_EQ(plain[10], "  range        no nameplate range for these values");
}

// Held times print with three decimals, so 1.0206 shows as 1.021. The high limit 900 counts one
// excursion at 950 and shows ABOVE while it is active. The bar, 950 / 1000 × 20 = 19 cells, is
// drawn in the alarm colour while any limit is passed.
TEST(MonitorView, PeakValleyAndLimitsWithTheBarRedWhileALimitIsPassed) {
  MonitorView v;
  v.unit = "N";
  v.window.latest = 950.0;
  v.window.latestValid = true;
  v.range = 1000.0;
  v.peak = HeldValue{1012.5, 12.41};
  v.valley = HeldValue{-3.25, 1.0206};
  v.limits.emplace_back(LimitAlarm::Side::kHigh, 900.0, 10.0);
  v.limits.emplace_back(LimitAlarm::Side::kLow, -100.0, 10.0);
  const std::vector<double> values = {0.0, 950.0};
  const std::vector<std::uint32_t> flags = {0, 0};
  for (LimitAlarm& a : v.limits) a.add(values, flags);
  std::vector<std::string> lines = monitorScreen(v);
  EXPECT_EQ(lines[8], "  peak         1012.5 N at 12.410 s    valley -3.25 N at 1.021 s");
  EXPECT_EQ(lines[9], "  limits       high 900 N  1 time  ABOVE    low -100 N  0 times");
  EXPECT_EQ(lines[10], std::string("  range        -1000 [") + kAlarmColour + "                    |################### " +
                           kPlainColour + "] 1000 N  95.0 %");

  // Back inside: no colour. Without a bar, the limits line carries the colour instead.
  const std::vector<double> inside = {880.0};
  const std::vector<std::uint32_t> none = {0};
  // 880 is below 900 - 10 = 890, so the high excursion ends but its count stays 1.
  v.limits[0].add(inside, none);
  lines = monitorScreen(v);
  EXPECT_EQ(lines[9], "  limits       high 900 N  1 time    low -100 N  0 times");
  EXPECT_EQ(lines[10].find('\x1b'), std::string::npos);
  // -150 passes the low limit. With the range removed, the limits line carries the colour instead
  // of the bar.
  v.limits[1].add(std::vector<double>{-150.0}, none);
  v.range.reset();
  lines = monitorScreen(v);
  EXPECT_EQ(lines[9], std::string("  limits       ") + kAlarmColour + "high 900 N  1 time    low -100 N  1 time  BELOW" +
                          kPlainColour);
}

// Flagged and infinite values are ignored. A tie keeps the earlier time, so the peak 9 is at 0.1,
// not 0.5. After reset a single value is both peak and valley.
TEST(PeakHold, LargestAndSmallestValidValuesUntilReset) {
  PeakHold h;
  EXPECT_FALSE(h.peak() || h.valley());
  const std::vector<double> times = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5};
  const std::vector<double> values = {5.0, 9.0, 99.0, -2.0, std::numeric_limits<double>::infinity(), 9.0};
  const std::vector<std::uint32_t> flags = {0, 0, HALVIK_DAQ_FLAG_ALARM, 0, 0, 0};
  h.add(times, values, flags);
  // The flagged 99 and the infinite value are not values; of two equal peaks the first stays.
  EXPECT_EQ(h.peak()->value, 9.0);
  EXPECT_EQ(h.peak()->time, 0.1);
  EXPECT_EQ(h.valley()->value, -2.0);
  EXPECT_EQ(h.valley()->time, 0.3);
  h.reset();
  EXPECT_FALSE(h.peak() || h.valley());
  h.add(std::vector<double>{1.0}, std::vector<double>{4.0}, std::vector<std::uint32_t>{0});
  EXPECT_EQ(h.peak()->value, 4.0);
  EXPECT_EQ(h.valley()->value, 4.0);
}

// Limit 10 throughout. In the noise case (hysteresis 2): 10.1 starts excursion 1, and 9.5, 10.3,
// 8.5 and 10.2 stay above 8, so it continues. 7.9 ends it and 10 starts excursion 2. In the edge
// case, 8 equals 10 - 2, which does not end the excursion. In the flagged case, 10 counts, the
// flagged 0 is skipped, the valid 0 ends it, and the flagged 12 is ignored.
TEST(LimitAlarm, CountsEachExcursionOnceWithHysteresis) {
  constexpr std::uint32_t kBad = HALVIK_DAQ_FLAG_ALARM;
  const struct {
    const char* name;
    LimitAlarm::Side side;
    double hysteresis;
    std::vector<double> values;
    std::vector<std::uint32_t> flags;
    std::uint64_t count;
    bool active;
  } cases[] = {
      {"high: at the limit counts", LimitAlarm::Side::kHigh, 0, {0, 10, 11, 0, 10}, {}, 2, true},
      {"high: a start past the limit counts", LimitAlarm::Side::kHigh, 0, {12, 0}, {}, 1, false},
      {"high: noise inside the hysteresis is one excursion", LimitAlarm::Side::kHigh, 2,
       {9, 10.1, 9.5, 10.3, 8.5, 10.2, 7.9, 10}, {}, 2, true},
      {"high: the band's edge is not back inside", LimitAlarm::Side::kHigh, 2, {10, 8, 10}, {}, 1, true},
      {"high: flagged samples neither count nor end one", LimitAlarm::Side::kHigh, 0, {10, 0, 0, 12},
       {0, kBad, 0, kBad}, 1, false},
      {"low: at or below the limit", LimitAlarm::Side::kLow, 1, {20, 10, 10.5, 12, 9}, {}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitAlarm a(c.side, 10.0, c.hysteresis);
    // Flags are padded with zeros, so a case can leave flags empty.
    std::vector<std::uint32_t> flags = c.flags;
    flags.resize(c.values.size(), 0);
    a.add(c.values, flags);
    EXPECT_EQ(a.count(), c.count);
    EXPECT_EQ(a.active(), c.active);
  }
  LimitAlarm a(LimitAlarm::Side::kHigh, 10.0, 0.0);
  a.add(std::vector<double>{11}, std::vector<std::uint32_t>{0});
  // resetCount keeps the active state. 12 is part of the same excursion and is not counted.
  a.resetCount();
  EXPECT_EQ(a.count(), 0u);
  EXPECT_TRUE(a.active());  // still past: counted again only after it has come back
  a.add(std::vector<double>{12}, std::vector<std::uint32_t>{0});
  EXPECT_EQ(a.count(), 0u);
}

}  // namespace
}  // namespace cli
