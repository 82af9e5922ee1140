// The packet clock, fed synthetic instruments and hosts: packets whose device time counts
// whole milliseconds, read steadily, in bursts, after host stalls, with a late first packet,
// with device clocks 2 % fast and slow, below and above 60 Hz. Sample times must follow the
// instrument's clock at a steady step, never move backwards, and the packet checks must keep
// their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/throws_with.h"
#include "vx3600/driver/packet_clock.h"

namespace {

using halvik::test::throwsWith;
using halvik::vx3600::PacketClock;
using halvik::vx3600::PacketPlacement;

// An instrument and the host that reads it. Times in seconds; the host clock starts with the
// acquisition, the device clock at `deviceStartMs` (with a fraction, as a real one has).
struct Scenario {
  const char* label;
  double rateHz;
  std::uint32_t points;      // samples per packet
  double seconds;            // of samples
  double deviceSpeed = 1.0;  // device seconds per host second
  double latency = 0.0002;   // from a packet's last sample to the host handling it
  double readEvery = 0.0;    // 0: each packet when it arrives; else the host reads this often
  double stallEvery = 0.0;   // the host stalls `stallFor` this often
  double stallFor = 0.0;
  double firstLate = 0.0;    // the first read comes this much later
  double deviceStartMs = 3.637;
  double jitter = 0.0;       // mean of a random extra latency (exponential) ...
  double sendEvery = 0.0;    // ... per packet, or per wake-up of an instrument that sends this often
  std::uint32_t readLimit = 0;  // packets handled per read at most; 0: all that have arrived
  double packetCost = 0.0;      // host time that handling one packet takes
};

struct Sample {
  std::uint64_t index;
  double time;
};

struct Streamed {
  std::vector<Sample> samples;
  std::vector<PacketPlacement> packets;
};

// Host time at which the instrument's clock shows `deviceSeconds` since its first sample.
double hostAt(const Scenario& s, double deviceSeconds) { return deviceSeconds / s.deviceSpeed; }

Streamed stream(const Scenario& s) {
  PacketClock clock;
  Streamed run;
  const double period = 1.0 / s.rateHz;  // on the device clock
  const auto packets = static_cast<std::uint64_t>(s.seconds * s.rateHz / s.points);
  // Arrival of packet j: when its last sample is complete (or at the instrument's next wake-up
  // after that, each one late by a random extra), plus the latency and the random extra, never
  // before the packet ahead of it.
  std::vector<double> arrivals(packets);
  std::mt19937_64 random(7);
  std::exponential_distribution<double> exponential(s.jitter > 0 ? 1.0 / s.jitter : 1.0);
  const auto extra = [&] { return s.jitter > 0 ? exponential(random) : 0.0; };
  double wake = 0.0;
  for (std::uint64_t j = 0; j < packets; ++j) {
    double due = hostAt(s, static_cast<double>((j + 1) * s.points) * period);
    if (s.sendEvery > 0) {
      while (wake < due) wake += s.sendEvery + extra();
      due = wake;
    } else {
      due += extra();
    }
    arrivals[j] = std::max(due + s.latency, j > 0 ? arrivals[j - 1] : 0.0);
  }
  const auto arrival = [&](std::uint64_t j) { return arrivals[j]; };
  std::uint64_t next = 0;
  double readAt = 0.0;
  while (next < packets) {
    // When the host reads next: at the next packet's arrival, or on its own schedule.
    double at = std::max(readAt, arrival(next));
    if (s.readEvery > 0) at = std::ceil(at / s.readEvery) * s.readEvery;
    if (next == 0) at += s.firstLate;
    if (s.stallEvery > 0) {
      const double phase = std::fmod(at, s.stallEvery);
      if (at > s.stallEvery && phase < s.stallFor) at += s.stallFor - phase;
    }
    clock.beginRead(at);
    const double readStart = at;
    for (std::uint32_t handled = 0; next < packets && arrival(next) <= readStart &&
                                    (s.readLimit == 0 || handled < s.readLimit);
         ++next, ++handled) {
      at += s.packetCost;
      const std::uint64_t first = next * s.points;
      const double deviceMs = s.deviceStartMs + static_cast<double>(first) * period * 1000.0;
      const PacketPlacement placed =
          clock.place(static_cast<std::uint32_t>(std::floor(deviceMs)), at, s.rateHz, s.points, first);
      run.packets.push_back(placed);
      for (std::uint32_t i = 0; i < s.points; ++i) {
        run.samples.push_back({first + i, placed.anchor + (placed.period ? *placed.period : 0.0) * i});
      }
    }
    readAt = at + 1e-6;
  }
  return run;
}

// How far the samples after `settle` seconds stray from the instrument's clock: sample k at
// k device periods on the host clock, up to one constant offset (the median).
double largestStray(const Scenario& s, const Streamed& run, double settle) {
  const double hostPeriod = hostAt(s, 1.0 / s.rateHz);
  std::vector<double> offsets;
  for (const Sample& x : run.samples) {
    if (x.time >= settle) offsets.push_back(x.time - static_cast<double>(x.index) * hostPeriod);
  }
  if (offsets.empty()) return std::numeric_limits<double>::infinity();
  std::vector<double> sorted = offsets;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double worst = 0;
  for (const double o : offsets) worst = std::max(worst, std::abs(o - median));
  return worst;
}

TEST(PacketClock, SampleTimesFollowTheInstrumentsClockAtASteadyStep) {
  const Scenario cases[] = {
      {"38400 Hz, 15 per packet, read as they come", 38400, 15, 4},
      {"4800 Hz, 15 per packet, read as they come", 4800, 15, 4},
      {"4800 Hz, 32 per packet", 4800, 32, 4},
      {"1200 Hz, 15 per packet", 1200, 15, 4},
      {"60 Hz, 15 per packet", 60, 15, 6},
      {"38400 Hz read in bursts every 4 ms", 38400, 15, 4, 1.0, 0.0002, 0.004},
      {"4800 Hz read in bursts every 20 ms", 4800, 15, 4, 1.0, 0.0002, 0.020},
      {"4800 Hz, the host stalls 200 ms every 1.5 s", 4800, 15, 6, 1.0, 0.0002, 0.0, 1.5, 0.2},
      {"38400 Hz, the host stalls 200 ms every 1.5 s", 38400, 15, 6, 1.0, 0.0002, 0.0, 1.5, 0.2},
      {"4800 Hz, device clock 2 % fast", 4800, 15, 8, 1.02},
      {"4800 Hz, device clock 2 % slow", 4800, 15, 8, 0.98},
      {"38400 Hz, device clock 2 % fast", 38400, 15, 8, 1.02},
      {"38400 Hz, device clock 2 % slow", 38400, 15, 8, 0.98},
      // Packets late by a random extra, sent at an instrument's wake-ups every millisecond:
      // the most prompt delivery of each quarter second, from which the clock ratio is taken,
      // varies by tens of microseconds. That must not move the times in steps.
      {"38400 Hz, sent every 1 ms, late by 50 us on average", 38400, 15, 8, 1.0, 0.0001, 0.0, 0.0, 0.0, 0.0, 3.637,
       50e-6, 0.001},
      {"4800 Hz, sent every 1 ms, late by 50 us on average", 4800, 15, 8, 1.0, 0.0001, 0.0, 0.0, 0.0, 0.0, 3.637,
       50e-6, 0.001},
      {"38400 Hz, sent every 1 ms, late by 200 us on average, the host stalls 200 ms every 1.5 s", 38400, 15, 8, 1.0,
       0.0001, 0.0, 1.5, 0.2, 0.0, 3.637, 200e-6, 0.001},
      {"38400 Hz, sent every 1 ms, late by 50 us on average, device clock 100 ppm fast", 38400, 15, 8, 1.0001, 0.0001,
       0.0, 0.0, 0.0, 0.0, 3.637, 50e-6, 0.001},
      {"4800 Hz, each packet late by 100 us on average", 4800, 15, 8, 1.0, 0.0001, 0.0, 0.0, 0.0, 0.0, 3.637, 100e-6},
  };
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.label);
    const Streamed run = stream(s);
    ASSERT_GT(run.samples.size(), static_cast<std::size_t>(s.rateHz));
    // Never backwards, never two samples at one time.
    std::uint64_t notForward = 0;
    for (std::size_t k = 1; k < run.samples.size(); ++k) {
      notForward += run.samples[k].time <= run.samples[k - 1].time ? 1 : 0;
    }
    EXPECT_EQ(notForward, 0u);
    // Once the clock ratio has settled (it is measured from one second of device time on; a
    // 2 % difference takes a few windows more), at least 99.9 % of the steps lie within 1 % of
    // the instrument's period on the host clock, and no sample strays 0.1 ms from the
    // instrument's clock.
    const double settle = s.deviceSpeed == 1.0 ? 1.0 : s.seconds / 2;
    const double hostPeriod = hostAt(s, 1.0 / s.rateHz);
    std::uint64_t steps = 0;
    std::uint64_t uneven = 0;
    for (std::size_t k = 1; k < run.samples.size(); ++k) {
      if (run.samples[k - 1].time < settle) continue;
      ++steps;
      uneven += std::abs(run.samples[k].time - run.samples[k - 1].time - hostPeriod) > 0.01 * hostPeriod ? 1 : 0;
    }
    EXPECT_LE(uneven, steps / 1000) << "of " << steps << " steps";
    EXPECT_LT(largestStray(s, run, settle), 1e-4);
  }
}

TEST(PacketClock, AHostCatchingUpSlowlyAfterAStallDoesNotMoveTheTimesLater) {
  // After a stall the host takes a few packets per read and needs almost a packet's time for
  // each: for about a second every packet it handles is late, none promptly delivered, so
  // the lowest ratio of a window holds the backlog's delay. The times must not move later by
  // that delay (and back): at most by the 2 ms a busy host may cost.
  const Scenario cases[] = {
      {"38400 Hz, 200 ms stall every 3 s", 38400, 15, 10, 1.0, 0.0001, 0.0, 3.0, 0.2, 0.0, 3.637, 0.0, 0.0, 30, 320e-6},
      {"4800 Hz, 200 ms stall every 3 s", 4800, 15, 10, 1.0, 0.0001, 0.0, 3.0, 0.2, 0.0, 3.637, 0.0, 0.0, 4, 2.2e-3},
  };
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.label);
    const Streamed run = stream(s);
    ASSERT_GT(run.samples.size(), static_cast<std::size_t>(s.rateHz));
    for (std::size_t k = 1; k < run.samples.size(); ++k) ASSERT_GT(run.samples[k].time, run.samples[k - 1].time) << k;
    EXPECT_LT(largestStray(s, run, 1.0), 2e-3);
  }
}

TEST(PacketClock, ThePeriodIsTheInstrumentsNotTheRoundingOfItsFirstAndLastDeviceTime) {
  // The device time counts whole milliseconds. A period taken from the rounded device times of
  // the first and the latest packet alone is off by up to a millisecond over the time elapsed,
  // and the same way for long stretches: the samples fall behind the packet times and jump.
  // From one second on every packet's period must lie within 0.01 % of the instrument's.
  for (const double rateHz : {38400.0, 4800.0, 1200.0}) {
    for (const double startMs : {3.05, 3.5, 3.95}) {
      SCOPED_TRACE(testing::Message() << rateHz << " Hz, device clock starting at " << startMs << " ms");
      Scenario s{"", rateHz, 15, 3};
      s.deviceStartMs = startMs;
      const Streamed run = stream(s);
      const double hostPeriod = hostAt(s, 1.0 / s.rateHz);
      double worst = 0;
      for (const PacketPlacement& placed : run.packets) {
        if (placed.anchor < 1.0) continue;
        worst = std::max(worst, std::abs(*placed.period - hostPeriod) / hostPeriod);
      }
      EXPECT_LT(worst, 1e-4);
    }
  }
}

TEST(PacketClock, AFirstPacketThatWaitedMovesNoTimesWhenTheRatioIsMeasured) {
  // The host handles its first packets late, then promptly. The times keep the first packet's
  // offset; the clock ratio, measured from one second on, must not take up the first packet's
  // wait and move the samples then. No sample lies more than one tick of the device clock
  // before the first sample's time plus its device time, and none moves backwards.
  struct Case {
    double rateHz;
    std::uint32_t points;
    double late;
  };
  for (const Case& c : {Case{4800, 15, 0.0006}, Case{4800, 15, 0.020}, Case{50, 1, 0.0006}, Case{50, 1, 0.020}}) {
    SCOPED_TRACE(testing::Message() << c.rateHz << " Hz, " << c.late * 1e3 << " ms late");
    const Scenario s{"", c.rateHz, c.points, 4, 1.0, 0.0002, 0.0, 0.0, 0.0, c.late};
    const Streamed run = stream(s);
    ASSERT_FALSE(run.samples.empty());
    const double first = run.samples.front().time;
    double earliest = 0;
    for (std::size_t k = 1; k < run.samples.size(); ++k) {
      ASSERT_GT(run.samples[k].time, run.samples[k - 1].time) << k;
      earliest = std::min(earliest, run.samples[k].time - first - static_cast<double>(k) / s.rateHz);
    }
    EXPECT_GE(earliest, -1e-3);
    EXPECT_LT(largestStray(s, run, 0.3), 1e-4);
  }
}

TEST(PacketClock, SlowRatesPlaceEachSampleOnItsOwnDeviceTime) {
  // Below 60 Hz a packet is one sample with no period: its time is the packet's own.
  const Scenario cases[] = {
      {"10 Hz", 10, 1, 20},
      {"2.5 Hz read late", 2.5, 1, 20, 1.0, 0.030},
      {"50 Hz, the host stalls 200 ms every 1.5 s", 50, 1, 20, 1.0, 0.0002, 0.0, 1.5, 0.2},
  };
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.label);
    const Streamed run = stream(s);
    ASSERT_GE(run.packets.size(), 40u);
    for (const PacketPlacement& p : run.packets) EXPECT_FALSE(p.period.has_value());
    for (std::size_t k = 1; k < run.samples.size(); ++k) {
      EXPECT_NEAR(run.samples[k].time - run.samples[k - 1].time, 1.0 / s.rateHz, 1e-3 / s.rateHz) << k;
    }
    EXPECT_LT(largestStray(s, run, 0.0), 1e-4);
  }
}

TEST(PacketClock, PacketChecksKeepTheirTextsAndChangeNothing) {
  struct Packet {
    std::uint32_t deviceMs;
    std::uint32_t points;
  };
  struct Case {
    const char* label;
    double rateHz;
    std::vector<Packet> accepted;
    Packet refused;  // points 0: nothing is refused
    const char* message;
  };
  const std::string lowCount = "VX3600 低速采样包的有效点数异常，无法确定样点时间";
  const std::string repeated = "VX3600 设备时间戳重复或倒退，采集已中断";
  const Case cases[] = {
      {"two samples at 10 Hz", 10, {}, {100, 2}, lowCount.c_str()},
      {"two samples at 59.9 Hz", 59.9, {{100, 1}}, {117, 2}, lowCount.c_str()},
      {"repeated device time at 10 Hz", 10, {{100, 1}}, {100, 1}, repeated.c_str()},
      {"device time backwards at 10 Hz", 10, {{100, 1}}, {99, 1}, repeated.c_str()},
      {"device time backwards at 4800 Hz", 4800, {{100, 15}, {103, 15}}, {102, 15}, repeated.c_str()},
      {"repeated device time at 4800 Hz is accepted", 4800, {{100, 15}, {100, 15}}, {0, 0}, nullptr},
      {"device counter wrapping at 1200 Hz", 1200, {{0xFFFFFFF0u, 15}, {0xFFFFFFFCu, 15}, {8, 15}}, {0, 0}, nullptr},
      {"device counter wrapping at 10 Hz", 10, {{0xFFFFFFB0u, 1}, {20, 1}}, {0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PacketClock clock;
    PacketClock reference;  // fed the same packets without the refused one
    std::uint64_t index = 0;
    double host = 0.01;
    double lastAnchor = -1;
    for (const Packet& p : c.accepted) {
      const PacketPlacement placed = clock.place(p.deviceMs, host, c.rateHz, p.points, index);
      reference.place(p.deviceMs, host, c.rateHz, p.points, index);
      EXPECT_GT(placed.anchor, lastAnchor);
      lastAnchor = placed.anchor;
      index += p.points;
      host += 0.0125;
    }
    if (c.refused.points == 0) continue;
    EXPECT_TRUE(throwsWith<std::runtime_error>(
        [&] { clock.place(c.refused.deviceMs, host, c.rateHz, c.refused.points, index); }, c.message));
    // A refused packet leaves no trace: the next one is placed as if it had never come.
    const std::uint32_t nextMs = c.accepted.empty() ? 100 : c.accepted.back().deviceMs + 1000;
    const PacketPlacement after = clock.place(nextMs, host + 1, c.rateHz, 1, index);
    const PacketPlacement expected = reference.place(nextMs, host + 1, c.rateHz, 1, index);
    EXPECT_EQ(after.anchor, expected.anchor);
    EXPECT_EQ(after.period, expected.period);
  }
}

TEST(PacketClock, ResetStartsAFreshAcquisition) {
  PacketClock fresh;
  PacketClock reused;
  // Two seconds of a 2 % fast device, then a reset.
  for (std::uint32_t j = 0; j < 700; ++j) {
    reused.beginRead(0.003 * j / 1.02);
    reused.place(10 + 3 * j, 0.003 * j / 1.02, 4800, 15, 15ull * j);
  }
  ASSERT_NE(reused.ratio(), 1.0);
  reused.reset();
  EXPECT_EQ(reused.ratio(), 1.0);
  for (std::uint32_t j = 0; j < 5; ++j) {
    const PacketPlacement a = fresh.place(7 + 3 * j, 0.01 + 0.003125 * j, 4800, 15, 15ull * j);
    const PacketPlacement b = reused.place(7 + 3 * j, 0.01 + 0.003125 * j, 4800, 15, 15ull * j);
    EXPECT_EQ(a.anchor, b.anchor);
    EXPECT_EQ(a.period, b.period);
  }
}

}  // namespace
