// Reading samples: waits, consumption, wrap-around, the array and latest forms.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "scripted_source.h"

namespace capi_test {
namespace {

class ReadoutTest : public OneChannelSessionTest {
 protected:
  void startWith(std::size_t n) {
    ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK) << lastError();
    if (n > 0) {
      state->push({rampBlock(kCh, 0, n)});
      ASSERT_TRUE(receivedAtLeast(handle, n));
    }
  }
};

TEST_F(ReadoutTest, ZeroMaxSamplesReturnsAtOnceEvenWhenNeverStarted) {
  std::uint32_t n = 99;
  EXPECT_EQ(halvik_daq_read(handle, nullptr, 0, &n, 60000), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(halvik_daq_read_arrays(handle, nullptr, nullptr, nullptr, nullptr, 0, &n, 60000), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lastError(), "");
}

TEST_F(ReadoutTest, NeverStartedIsAnInvalidState) {
  HalvikDaqSample s[1];
  std::uint32_t n = 99;
  EXPECT_EQ(halvik_daq_read(handle, s, 1, &n, 0), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lastError(), "Acquisition is not running; call halvik_daq_start() first");
  double t[1];
  EXPECT_EQ(halvik_daq_read_arrays(handle, t, nullptr, nullptr, nullptr, 1, &n, 0), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(halvik_daq_read_latest(handle, s, 0), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Acquisition is not running; call halvik_daq_start() first");
}

TEST_F(ReadoutTest, NullSamplesWithRoomIsRefused) {
  std::uint32_t n = 0;
  EXPECT_EQ(halvik_daq_read(handle, nullptr, 4, &n, 0), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "out_samples must not be NULL when max_samples > 0");
}

TEST_F(ReadoutTest, ZeroTimeoutOnAnEmptyRunningSessionReturnsNothing) {
  startWith(0);
  HalvikDaqSample s[4];
  std::uint32_t n = 99;
  EXPECT_EQ(halvik_daq_read(handle, s, 4, &n, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lastError(), "");
}

TEST_F(ReadoutTest, TimeOutWithoutDataIsNotAnErrorExceptForLatest) {
  startWith(0);
  HalvikDaqSample s[4];
  std::uint32_t n = 99;
  EXPECT_EQ(halvik_daq_read(handle, s, 4, &n, 20), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 0u);
  HalvikDaqSample latest{};
  latest.raw = 1234;
  EXPECT_EQ(halvik_daq_read_latest(handle, &latest, 20), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "Timed out waiting for latest sample");
  EXPECT_EQ(latest.raw, 1234);  // not written
}

TEST_F(ReadoutTest, AWaitingReadReturnsTheFirstArrivingRecords) {
  startWith(0);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    state->push({rampBlock(kCh, 0, 3)});
  });
  HalvikDaqSample s[8];
  std::uint32_t n = 0;
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  // Generous time-out: only the wake-up on arrival matters here.
  for (int i = 0; i < 100 && n == 0 && st == HALVIK_DAQ_OK; ++i) st = halvik_daq_read(handle, s, 8, &n, 30000);
  later.join();
  ASSERT_EQ(st, HALVIK_DAQ_OK);
  ASSERT_GE(n, 1u);
  EXPECT_EQ(s[0].raw, 0);
}

TEST_F(ReadoutTest, ReadsConsumeOldestFirstInPieces) {
  startWith(10);
  HalvikDaqSample s[4];
  std::uint32_t n = 0;
  std::vector<std::int32_t> seen;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(halvik_daq_read(handle, s, 4, &n, 0), HALVIK_DAQ_OK);
    for (std::uint32_t i = 0; i < n; ++i) seen.push_back(s[i].raw);
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(stats(handle).buffered, 0u);
}

TEST_F(ReadoutTest, AfterStopTheRestIsDeliveredThenInvalidState) {
  startWith(5);
  ASSERT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  HalvikDaqSample s[3];
  std::uint32_t n = 0;
  ASSERT_EQ(halvik_daq_read(handle, s, 3, &n, 1000), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(halvik_daq_read(handle, s, 3, &n, 1000), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(s[1].raw, 4);
  EXPECT_EQ(halvik_daq_read(handle, s, 3, &n, 1000), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Acquisition is not running; call halvik_daq_start() first");
}

TEST_F(ReadoutTest, ReadAcrossTheEndOfTheRingKeepsOrder) {
  const std::size_t lead = halvik::capi::kRingCapacity - 2;  // leaves head two short of the end
  startWith(lead);
  ASSERT_EQ(drain(handle).size(), lead);
  state->push({rampBlock(kCh, lead, halvik::capi::kRingCapacity)});
  ASSERT_TRUE(receivedAtLeast(handle, lead + halvik::capi::kRingCapacity));
  ASSERT_EQ(handle.session().head, lead);
  ASSERT_EQ(stats(handle).buffered, halvik::capi::kRingCapacity);

  std::array<HalvikDaqSample, 10> s{};
  std::uint32_t n = 0;
  ASSERT_EQ(halvik_daq_read(handle, s.data(), 10, &n, 0), HALVIK_DAQ_OK);
  ASSERT_EQ(n, 10u);
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(s[i].raw, static_cast<std::int32_t>(lead + i)) << i;
  EXPECT_EQ(handle.session().head, 8u);

  std::array<double, 10> times{};
  std::array<std::int32_t, 10> raws{};
  ASSERT_EQ(halvik_daq_read_arrays(handle, times.data(), nullptr, raws.data(), nullptr, 10, &n, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(raws[0], static_cast<std::int32_t>(lead + 10));
  EXPECT_DOUBLE_EQ(times[9], static_cast<double>(lead + 19) / 1000.0);
}

TEST_F(ReadoutTest, ArraysFillOnlyThePresentOnesAndStillConsume) {
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, 0.5), HALVIK_DAQ_OK);
  startWith(6);
  std::array<double, 4> values{};
  std::uint32_t n = 0;
  ASSERT_EQ(halvik_daq_read_arrays(handle, nullptr, values.data(), nullptr, nullptr, 4, &n, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(values, (std::array<double, 4>{-0.5, 0.5, 1.5, 2.5}));
  ASSERT_EQ(halvik_daq_read_arrays(handle, nullptr, nullptr, nullptr, nullptr, 4, &n, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(stats(handle).buffered, 0u);

  state->push({codeBlock(kCh, 6, {9}, 0x04)});
  ASSERT_TRUE(receivedAtLeast(handle, 7));
  std::array<std::uint32_t, 1> flags{};
  std::array<double, 1> times{};
  ASSERT_EQ(halvik_daq_read_arrays(handle, times.data(), nullptr, nullptr, flags.data(), 1, &n, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(flags[0], 0x04u);
  EXPECT_DOUBLE_EQ(times[0], 0.006);
}

TEST_F(ReadoutTest, LatestReturnsTheNewestAndEmptiesTheBuffer) {
  startWith(500);
  HalvikDaqSample latest{};
  ASSERT_EQ(halvik_daq_read_latest(handle, &latest, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(latest.raw, 499);
  EXPECT_EQ(stats(handle).buffered, 0u);
}

TEST_F(ReadoutTest, LatestAfterStopStillDeliversWhatIsBuffered) {
  startWith(3);
  ASSERT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  HalvikDaqSample latest{};
  ASSERT_EQ(halvik_daq_read_latest(handle, &latest, 0), HALVIK_DAQ_OK);
  EXPECT_EQ(latest.raw, 2);
  EXPECT_EQ(halvik_daq_read_latest(handle, &latest, 0), HALVIK_DAQ_ERROR_INVALID_STATE);
}

// What one thread does that throws away records another thread has not read yet. Each action
// runs on a second thread while the first still has 7 of 10 records to read.
struct DiscardCase {
  const char* label;
  std::function<void(HalvikDaqHandle)> action;
  bool discards;  // unread records are gone afterwards
};

void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.label; }

class DiscardedRecords : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(DiscardedRecords, MarkTheNextStoredRecordForEveryReader) {
  halvik::ChannelDescriptor channel = bridgeChannel(kCh);
  channel.sensor.bridge = nameplate();
  auto state = stateWith({channel});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK) << lastError();
  state->push({rampBlock(kCh, 0, 10)});
  ASSERT_TRUE(receivedAtLeast(h, 10));
  HalvikDaqSample first[3];
  std::uint32_t n = 0;
  ASSERT_EQ(halvik_daq_read(h, first, 3, &n, 0), HALVIK_DAQ_OK);
  ASSERT_EQ(n, 3u);

  std::thread other([&] { GetParam().action(h); });
  other.join();
  const std::uint64_t before = stats(h).samples_received;
  state->push({rampBlock(kCh, 10, 5)});
  ASSERT_TRUE(receivedAtLeast(h, before + 5));

  const std::vector<HalvikDaqSample> rest = drain(h);
  std::vector<std::int32_t> raws;
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    raws.push_back(rest[i].raw);
    if (rest[i].flags & HALVIK_DAQ_FLAG_DISCONTINUITY) marked.push_back(i);
  }
  if (GetParam().discards) {
    EXPECT_EQ(raws, (std::vector<std::int32_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(marked, std::vector<std::size_t>{0});
  } else {
    EXPECT_EQ(raws, (std::vector<std::int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_TRUE(marked.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, DiscardedRecords,
    ::testing::Values(
        DiscardCase{"scale change",
                    [](HalvikDaqHandle h) {
                      ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK) << lastError();
                    },
                    true},
        DiscardCase{"sensor change while stopped",
                    [](HalvikDaqHandle h) {
                      ASSERT_EQ(halvik_daq_stop(h), HALVIK_DAQ_OK);
                      const HalvikDaqSensorConfig other{1, 4, 0, 0, 0, 3.0, 500.0};
                      ASSERT_EQ(halvik_daq_set_sensor(h, &other), HALVIK_DAQ_OK) << lastError();
                      ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK) << lastError();
                    },
                    true},
        DiscardCase{"restart", [](HalvikDaqHandle h) {
                      ASSERT_EQ(halvik_daq_stop(h), HALVIK_DAQ_OK);
                      ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK) << lastError();
                    },
                    true},
        DiscardCase{"read_latest",
                    [](HalvikDaqHandle h) {
                      HalvikDaqSample latest{};
                      ASSERT_EQ(halvik_daq_read_latest(h, &latest, 0), HALVIK_DAQ_OK) << lastError();
                      EXPECT_EQ(latest.raw, 9);
                    },
                    true},
        DiscardCase{"instant tare",
                    [](HalvikDaqHandle h) { ASSERT_EQ(halvik_daq_tare(h, 0.0, nullptr), HALVIK_DAQ_OK) << lastError(); },
                    true},
        // Nothing arrives in its window: the tare fails, but the records it cleared are gone.
        DiscardCase{"averaged tare that finds nothing",
                    [](HalvikDaqHandle h) { EXPECT_EQ(halvik_daq_tare(h, 0.05, nullptr), HALVIK_DAQ_ERROR_TIMEOUT); },
                    true},
        DiscardCase{"refresh to the same scale",
                    [](HalvikDaqHandle h) {
                      ASSERT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_AUTO), HALVIK_DAQ_OK) << lastError();
                    },
                    false},
        DiscardCase{"tare offset", [](HalvikDaqHandle h) { ASSERT_EQ(halvik_daq_set_tare_offset(h, 2.0), HALVIK_DAQ_OK); },
                    false}),
    [](const ::testing::TestParamInfo<DiscardCase>& p) { return caseName(p.param.label); });

TEST_F(ReadoutTest, LatestOfTheOnlyRecordDiscardsNothing) {
  startWith(1);
  HalvikDaqSample latest{};
  ASSERT_EQ(halvik_daq_read_latest(handle, &latest, 0), HALVIK_DAQ_OK);
  state->push({rampBlock(kCh, 1, 2)});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  for (const HalvikDaqSample& r : drain(handle)) EXPECT_EQ(r.flags & HALVIK_DAQ_FLAG_DISCONTINUITY, 0u);
}

}  // namespace
}  // namespace capi_test
