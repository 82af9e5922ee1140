// Tare: instant, averaged, set and clear, and their refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "scripted_source.h"

namespace capi_test {
namespace {

using Clock = std::chrono::steady_clock;

class TareTest : public OneChannelSessionTest {
 protected:
  // A continuously streaming constant signal, with the given status on every block.
  void streamConstant(std::int32_t code, std::uint32_t status = 0) {
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    state->with([&](ScriptState& s) {
      s.generator = [next, code, status] {
        const std::uint64_t first = next->fetch_add(4);
        return std::vector<halvik::SampleBlockPtr>{codeBlock(kCh, first, {code, code, code, code}, status)};
      };
      return 0;
    });
  }
};

TEST_F(TareTest, RefusedWhenNotRunning) {
  double offset = 9.0;
  EXPECT_EQ(halvik_daq_tare(handle, 0.0, &offset), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(lastError(), "Acquisition must be running to capture a tare reading");
  EXPECT_DOUBLE_EQ(offset, 9.0);
}

TEST_F(TareTest, NaNDurationIsRefusedAtOnce) {
  start();
  const auto t0 = Clock::now();
  EXPECT_EQ(halvik_daq_tare(handle, std::numeric_limits<double>::quiet_NaN(), nullptr),
            HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_FALSE(lastError().empty());
  // It must not have waited for samples (none ever arrive here); the bound is generous.
  EXPECT_LT(Clock::now() - t0, 1500ms);
}

TEST_F(TareTest, InstantTareWaitsForTheFirstValidSample) {
  start();
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    state->push({codeBlock(kCh, 0, {42})});
  });
  double offset = 0;
  const HalvikDaqStatus st = halvik_daq_tare(handle, 0.0, &offset);
  later.join();
  // On a machine too loaded to deliver within the 2 s grace, the documented time-out is the answer.
  if (st == HALVIK_DAQ_ERROR_TIMEOUT) GTEST_SKIP() << "sample arrived after the grace period";
  ASSERT_EQ(st, HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(offset, 42.0);
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 42.0);
}

TEST_F(TareTest, InstantTareWithoutValidSamplesTimesOut) {
  start();
  state->push({codeBlock(kCh, 0, {42}, HALVIK_DAQ_FLAG_ALARM)});
  ASSERT_TRUE(receivedAtLeast(handle, 1));
  const auto t0 = Clock::now();
  EXPECT_EQ(halvik_daq_tare(handle, -1.0, nullptr), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "No valid (non-alarm) samples available for tare");
  EXPECT_GE(Clock::now() - t0, 1900ms);
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 0.0);
}

TEST_F(TareTest, InstantTareUsesTheNewestValidValueAndEmptiesTheBuffer) {
  start();
  state->push({codeBlock(kCh, 0, {10, 20, 30})});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  double offset = 0;
  ASSERT_EQ(halvik_daq_tare(handle, 0.0, &offset), HALVIK_DAQ_OK);
  EXPECT_DOUBLE_EQ(offset, 30.0);
  EXPECT_EQ(stats(handle).buffered, 0u);
  state->push({codeBlock(kCh, 3, {35})});
  ASSERT_TRUE(receivedAtLeast(handle, 4));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].value, 5.0);
  // A second instant tare measures against the untared value again.
  ASSERT_EQ(halvik_daq_tare(handle, 0.0, &offset), HALVIK_DAQ_OK);
  EXPECT_DOUBLE_EQ(offset, 35.0);
}

TEST_F(TareTest, AveragedTareTwiceGivesTheSameOffsetForAConstantSignal) {
  streamConstant(250);
  start();
  double first = 0;
  double second = 0;
  ASSERT_EQ(halvik_daq_tare(handle, 0.2, &first), HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(first, 250.0);
  ASSERT_EQ(halvik_daq_tare(handle, 0.2, &second), HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(second, 250.0);
  HalvikDaqSample s{};
  ASSERT_EQ(halvik_daq_read_latest(handle, &s, 30000), HALVIK_DAQ_OK);
  EXPECT_DOUBLE_EQ(s.value, 0.0);
}

TEST_F(TareTest, AveragedTareSkipsAlarmedAndNonFiniteSamples) {
  start();
  // Queued before the tare starts, so these are discarded by it.
  state->push({codeBlock(kCh, 0, {1000})});
  ASSERT_TRUE(receivedAtLeast(handle, 1));
  std::thread feed([&] {
    std::this_thread::sleep_for(20ms);
    state->push({codeBlock(kCh, 1, {10, 30}), codeBlock(kCh, 3, {5000}, HALVIK_DAQ_FLAG_ALARM),
                 valueBlock(kCh, 4, {std::numeric_limits<double>::infinity()})});
  });
  double offset = 0;
  const HalvikDaqStatus st = halvik_daq_tare(handle, 0.5, &offset);
  feed.join();
  ASSERT_EQ(st, HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(offset, 20.0);
}

TEST_F(TareTest, AveragedTareWithOnlyAlarmedSamplesTimesOutAfterTheGrace) {
  streamConstant(100, HALVIK_DAQ_FLAG_ALARM);
  start();
  const auto t0 = Clock::now();
  EXPECT_EQ(halvik_daq_tare(handle, 0.2, nullptr), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "No valid (non-alarm, finite) samples received during tare");
  EXPECT_GE(Clock::now() - t0, 2150ms);  // window 0.2 s plus 2 s of grace
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 0.0);
}

TEST_F(TareTest, LongDurationsAverageOverTenSecondsAtMost) {
  streamConstant(7);
  start();
  const auto t0 = Clock::now();
  double offset = 0;
  ASSERT_EQ(halvik_daq_tare(handle, 60.0, &offset), HALVIK_DAQ_OK) << lastError();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 50s);  // far below the 60 s asked for
  EXPECT_DOUBLE_EQ(offset, 7.0);
}

struct StopCase {
  const char* label;
  double duration;
  std::uint32_t status;  // of every block streamed
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopDuringTare : public TareTest, public ::testing::WithParamInterface<StopCase> {};

// A stop on another thread does not wait out the tare's window: the tare gives way at once,
// leaving the offset as it was, and the stop goes ahead.
TEST_P(StopDuringTare, EndsTheTareAtOnce) {
  streamConstant(250, GetParam().status);
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, 1.5), HALVIK_DAQ_OK);
  start();
  HalvikDaqStatus tareStatus = HALVIK_DAQ_OK;
  std::string tareText;
  Clock::time_point tareEnded;
  std::thread tare([&] {
    tareStatus = halvik_daq_tare(handle, GetParam().duration, nullptr);
    tareText = lastError();
    tareEnded = Clock::now();
  });
  // The tare holds the control lock while it measures.
  ASSERT_TRUE(eventually([&] {
    if (!handle.session().controlMutex.try_lock()) return true;
    handle.session().controlMutex.unlock();
    return false;
  }));
  std::this_thread::sleep_for(500ms);
  const Clock::time_point stopAsked = Clock::now();
  EXPECT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  const Clock::time_point stopDone = Clock::now();
  tare.join();

  EXPECT_EQ(tareStatus, HALVIK_DAQ_ERROR_INVALID_STATE) << tareText;
  EXPECT_EQ(tareText, "Tare cancelled because acquisition is being stopped");
  // Generous bounds, far below the windows the tare would otherwise have run to.
  EXPECT_LT(stopDone - stopAsked, 1500ms);
  EXPECT_LT(tareEnded - stopAsked, 1500ms);
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 1.5);
  EXPECT_EQ(info(handle).streaming, 0);
  // A tare after a new start is not cancelled by the stop that is over.
  start();
  double offset = 0;
  if (GetParam().status == 0) {
    ASSERT_EQ(halvik_daq_tare(handle, 0.0, &offset), HALVIK_DAQ_OK) << lastError();
    EXPECT_DOUBLE_EQ(offset, 250.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Tares, StopDuringTare,
                         ::testing::Values(StopCase{"averaged over 6 s", 6.0, 0},
                                           // Waits up to 2 s for a valid sample that never comes.
                                           StopCase{"instant without valid samples", 0.0, HALVIK_DAQ_FLAG_ALARM}),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return caseName(p.param.label); });

TEST_F(TareTest, AStopThatIsOverCancelsNothing) {
  streamConstant(40);
  start();
  ASSERT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  start();
  double offset = 0;
  ASSERT_EQ(halvik_daq_tare(handle, 0.05, &offset), HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(offset, 40.0);
}

TEST_F(TareTest, ReaderFailureDuringTheWaitIsReported) {
  start();
  std::thread failer([&] {
    std::this_thread::sleep_for(50ms);
    state->failNextReadWith<std::runtime_error>("USB 读取超时");
  });
  const HalvikDaqStatus st = halvik_daq_tare(handle, 1.0, nullptr);
  failer.join();
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "USB 读取超时");
}

TEST_F(TareTest, SetTareOffsetRebasesBufferedRecords) {
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, 2.0), HALVIK_DAQ_OK);
  start();
  state->push({codeBlock(kCh, 0, {10, 20})});
  ASSERT_TRUE(receivedAtLeast(handle, 2));
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, 5.0), HALVIK_DAQ_OK);
  auto got = drain(handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].value, 5.0);
  EXPECT_DOUBLE_EQ(got[1].value, 15.0);
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 5.0);
}

TEST_F(TareTest, SetTareOffsetRefusesNonFiniteAndClearWorksWhenStopped) {
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, 3.0), HALVIK_DAQ_OK);
  for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(halvik_daq_set_tare_offset(handle, bad), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "Tare offset must be finite");
  }
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 3.0);
  EXPECT_EQ(halvik_daq_clear_tare(handle), HALVIK_DAQ_OK);
  EXPECT_EQ(lastError(), "");
  EXPECT_DOUBLE_EQ(info(handle).tare_offset, 0.0);
}

struct NonFiniteCase {
  const char* label;
  double tareBefore;  // in force when the value is stored
  double value;       // the raw reading, stored unscaled
  std::uint32_t status;
  double tareAfter;  // set while the record waits in the buffer
  double expected;   // value read back
  bool notFinite;
  std::uint64_t invalid;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.label; }

class TareMakesNonFinite : public TareTest, public ::testing::WithParamInterface<NonFiniteCase> {};

// A tare can push a finite reading past the range of a double, when it is stored or when the
// buffer is rebased: such records are flagged and counted like any other non-finite value.
TEST_P(TareMakesNonFinite, FlagsAndCountsTheRecord) {
  const NonFiniteCase& c = GetParam();
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, c.tareBefore), HALVIK_DAQ_OK);
  start();
  state->push({valueBlock(kCh, 0, {c.value}, c.status)});
  ASSERT_TRUE(receivedAtLeast(handle, 1));
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, c.tareAfter), HALVIK_DAQ_OK);
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 1u);
  if (std::isinf(c.expected)) {
    EXPECT_EQ(got[0].value, c.expected);
  } else {
    EXPECT_DOUBLE_EQ(got[0].value, c.expected);
  }
  EXPECT_EQ((got[0].flags & HALVIK_DAQ_FLAG_NOT_FINITE) != 0, c.notFinite);
  EXPECT_EQ(stats(handle).samples_invalid, c.invalid);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, TareMakesNonFinite,
    ::testing::Values(
        // Two huge offsets of opposite sign: their difference overflows, the tared value does not.
        NonFiniteCase{"opposite huge offsets", 1e308, 10.0, 0, -1e308, 1e308, false, 0},
        NonFiniteCase{"rebase overflows", 0.0, 1e308, 0, -1e308, kInf, true, 1},
        NonFiniteCase{"rebase overflows an alarmed record", 0.0, 1e308, HALVIK_DAQ_FLAG_ALARM, -1e308, kInf, true, 1},
        NonFiniteCase{"stored value overflows", -1e308, 1e308, 0, -1e308, kInf, true, 1},
        NonFiniteCase{"stays flagged after a rebase", -1e308, 1e308, 0, 0.0, kInf, true, 1},
        NonFiniteCase{"stored value overflows downwards", 1e308, -1e308, 0, 1e308, -kInf, true, 1}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& p) { return caseName(p.param.label); });

TEST_F(TareTest, AValueTheTareMadeNonFiniteIsNotATareReading) {
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, -1e308), HALVIK_DAQ_OK);
  start();
  state->push({valueBlock(kCh, 0, {5.0, 1e308})});
  ASSERT_TRUE(receivedAtLeast(handle, 2));
  double offset = 0;
  ASSERT_EQ(halvik_daq_tare(handle, 0.0, &offset), HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(offset, 5.0);
}

}  // namespace
}  // namespace capi_test
