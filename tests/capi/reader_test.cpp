// The reader thread: storing, flags, overflow, invalid counting, failures and restarts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "scripted_source.h"

namespace capi_test {
namespace {

class ReaderTest : public OneChannelSessionTest {};

TEST_F(ReaderTest, StoresRawRecordsWithTimesInOrder) {
  start();
  state->push({codeBlock(kCh, 10, {-5, 0, 7})});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 3u);
  const std::int32_t codes[] = {-5, 0, 7};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].raw, codes[i]);
    EXPECT_DOUBLE_EQ(got[i].value, codes[i]);  // raw scaling in force: the value is the code
    EXPECT_DOUBLE_EQ(got[i].time_s, (10.0 + static_cast<double>(i)) / 1000.0);
    EXPECT_EQ(got[i].flags, 0u);
  }
}

TEST_F(ReaderTest, RawIsRoundedHalfAwayFromZero) {
  start();
  state->push({valueBlock(kCh, 0, {2.5, -2.5, 1.49, -0.5, 4294967297.0})});
  ASSERT_TRUE(receivedAtLeast(handle, 5));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].raw, 3);
  EXPECT_EQ(got[1].raw, -3);
  EXPECT_EQ(got[2].raw, 1);
  EXPECT_EQ(got[3].raw, -1);
  EXPECT_EQ(got[4].raw, 1);  // low 32 bits of 2^32 + 1
}

TEST_F(ReaderTest, OverflowDropsTheOldestAndMarksTheGap) {
  start();
  const std::size_t n = halvik::capi::kRingCapacity + 1;
  state->push({rampBlock(kCh, 0, n)});
  ASSERT_TRUE(receivedAtLeast(handle, n));
  const HalvikDaqStats s = stats(handle);
  EXPECT_EQ(s.samples_received, n);
  EXPECT_EQ(s.samples_dropped, 1u);
  EXPECT_EQ(s.buffered, halvik::capi::kRingCapacity);
  EXPECT_EQ(s.buffer_capacity, HALVIK_DAQ_BUFFER_CAPACITY);

  const auto got = drain(handle);
  ASSERT_EQ(got.size(), halvik::capi::kRingCapacity);
  EXPECT_EQ(got.front().raw, 1);  // record 0 was dropped
  EXPECT_EQ(got.front().flags & HALVIK_DAQ_FLAG_DISCONTINUITY, HALVIK_DAQ_FLAG_DISCONTINUITY);
  EXPECT_EQ(got[1].flags, 0u);
  EXPECT_EQ(got.back().raw, static_cast<std::int32_t>(n - 1));
}

TEST_F(ReaderTest, BlocksOfOtherChannelsAndEmptyBlocksAreNeitherStoredNorCounted) {
  start();
  state->push({rampBlock(kCh + "/voltage", 0, 5), nullptr, codeBlock(kCh, 0, {}), rampBlock("dev/ch10", 0, 3),
               rampBlock(kCh, 100, 2)});
  ASSERT_TRUE(receivedAtLeast(handle, 2));
  state->push({rampBlock(kCh, 200, 1)});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].raw, 100);
  EXPECT_EQ(got[2].raw, 200);
  EXPECT_EQ(stats(handle).samples_received, 3u);
}

// Flag rules by block status and value, with whether the record counts as invalid.
struct FlagCase {
  const char* label;
  std::uint32_t status;
  double value;
  std::uint32_t expectedFlags;
  bool invalid;
};

class ReaderFlags : public ReaderTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ReaderFlags, SetsFlagsAndCountsInvalid) {
  const FlagCase& c = GetParam();
  // A nameplate makes the scale enabled, so infinite inputs stay infinite after scaling.
  state->channels[0].sensor.bridge = nameplate();
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_NAMEPLATE), HALVIK_DAQ_OK) << lastError();
  start();
  state->push({valueBlock(kCh, 0, {c.value}, c.status)});
  ASSERT_TRUE(receivedAtLeast(handle, 1));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, c.expectedFlags);
  EXPECT_EQ(stats(handle).samples_invalid, c.invalid ? 1u : 0u);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Full scale 1000 N at 2 mV/V and gain 32: this code is well past the rated range.
const double kOverRangeCode = 2.0 * 1000.0 / nameplateFactor();

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderFlags,
    ::testing::Values(FlagCase{"plain", 0, 1000.0, 0u, false},
                      FlagCase{"simulator bit passes through", 0x04, 1000.0, 0x04u, false},
                      FlagCase{"alarm", 0x01, 1000.0, 0x01u, true},
                      FlagCase{"source gap", 0x02, 1000.0, 0x02u, false},
                      FlagCase{"block over range", 0x08, 1000.0, 0x08u, false},
                      FlagCase{"outside the rated span", 0, kOverRangeCode, 0x08u, false},
                      FlagCase{"infinite", 0, kInf, 0x10u, true},
                      FlagCase{"NaN", 0, kNaN, 0x10u, true},
                      FlagCase{"alarm and infinite", 0x01, -kInf, 0x11u, true}),
    [](const auto& p) { return caseName(p.param.label); });

TEST_F(ReaderTest, NonFiniteRawReadingIsFlaggedInRawScaling) {
  start();
  state->push({valueBlock(kCh, 0, {kNaN, 3.0})});
  ASSERT_TRUE(receivedAtLeast(handle, 2));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].flags, HALVIK_DAQ_FLAG_NOT_FINITE);
  EXPECT_EQ(got[1].flags, 0u);
  EXPECT_EQ(stats(handle).samples_invalid, 1u);
}

TEST_F(ReaderTest, InvalidSamplesDoNotBecomeTheTareReading) {
  state->channels[0].sensor.bridge = nameplate();
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_NAMEPLATE), HALVIK_DAQ_OK);
  start();
  state->push({valueBlock(kCh, 0, {1000.0})});
  state->push({valueBlock(kCh, 1, {kInf}), valueBlock(kCh, 2, {5000.0}, HALVIK_DAQ_FLAG_ALARM)});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  double offset = 0;
  ASSERT_EQ(halvik_daq_tare(handle, 0.0, &offset), HALVIK_DAQ_OK) << lastError();
  EXPECT_DOUBLE_EQ(offset, 1000.0 * nameplateFactor());
}

// Electrical nameplate: the scale input is the companion voltage, whose status joins the flags.
TEST(ReaderCompanion, CompanionStatusJoinsTheFlagsOnlyForElectricalScales) {
  auto bridge = bridgeChannel(kCh);
  bridge.sensor.bridge = nameplate();
  auto voltage = bridgeChannel(kCh + "/voltage");
  voltage.electricalVoltage = true;
  voltage.derived = true;
  voltage.electrical = halvik::DeviceElectricalProfile{7, 0, 4800000, 32, false, {{0, 0}, {8388607, 78125}}};
  auto state = stateWith({bridge, voltage});
  Handle handle = openScripted(state);
  EXPECT_EQ(info(handle).active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  ASSERT_TRUE(handle.session().scale.electricalInput);

  // 1 mV/V of 5 V excitation = 5000 µV (5e6 nV) is half of 2 mV/V full scale: 500 N.
  auto companion = valueBlock(kCh + "/voltage", 0, {5.0e6, 5.0e6}, 0x08);
  ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK);
  state->push({codeBlock(kCh, 0, {111, 222}, 0x04, companion)});
  ASSERT_TRUE(receivedAtLeast(handle, 2));
  auto got = drain(handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0].value, 500.0, 1e-9);
  EXPECT_EQ(got[0].raw, 111);
  EXPECT_EQ(got[0].flags, 0x04u | 0x08u);

  // With raw scaling the companion is ignored.
  ASSERT_EQ(halvik_daq_set_scaling_mode(handle, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  state->push({codeBlock(kCh, 2, {333}, 0x04, companion)});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  got = drain(handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, 0x04u);
  EXPECT_DOUBLE_EQ(got[0].value, 333.0);
}

TEST_F(ReaderTest, TareOffsetIsSubtractedFromStoredValues) {
  ASSERT_EQ(halvik_daq_set_tare_offset(handle, 2.5), HALVIK_DAQ_OK);
  start();  // starting keeps the tare
  state->push({codeBlock(kCh, 0, {10})});
  ASSERT_TRUE(receivedAtLeast(handle, 1));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].value, 7.5);
  EXPECT_EQ(got[0].raw, 10);
}

TEST_F(ReaderTest, ReaderFailureSurfacesAfterBufferedRecordsWithItsStatusAndText) {
  start();
  state->push({rampBlock(kCh, 0, 4)});
  ASSERT_TRUE(receivedAtLeast(handle, 4));
  const std::string text = "VX3600 应答超时，请检查 USB 连接";
  state->failNextReadWith<std::runtime_error>(text);
  ASSERT_TRUE(readerFailed(handle));

  HalvikDaqSample buf[8];
  std::uint32_t n = 0;
  ASSERT_EQ(halvik_daq_read(handle, buf, 8, &n, 0), HALVIK_DAQ_OK);  // records before the failure first
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(halvik_daq_read(handle, buf, 8, &n, 1000), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lastError(), text);
  HalvikDaqSample one{};
  EXPECT_EQ(halvik_daq_read_latest(handle, &one, 0), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), text);
  EXPECT_EQ(halvik_daq_tare(handle, 0.0, nullptr), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), text);
  // The session still counts as running: configuration stays refused until stop or restart.
  EXPECT_EQ(halvik_daq_set_sample_rate(handle, 600.0), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  EXPECT_FALSE(state->with([](ScriptState& s) { return s.running; }));
}

struct FailureCase {
  const char* label;
  std::function<void()> raise;
  HalvikDaqStatus status;
  std::string text;
};

TEST_F(ReaderTest, FailureStatusFollowsTheExceptionKind) {
  const FailureCase cases[] = {
      {"io", [] { throw std::runtime_error("串口读取失败"); }, HALVIK_DAQ_ERROR_IO, "串口读取失败"},
      {"busy", [] { throw std::runtime_error("端口被占用"); }, HALVIK_DAQ_ERROR_BUSY, "端口被占用"},
      {"logic", [] { throw std::logic_error("bad state"); }, HALVIK_DAQ_ERROR_INVALID_STATE, "bad state"},
      {"non-standard", [] { throw 42; }, HALVIK_DAQ_ERROR_UNKNOWN, "Unexpected error in background acquisition thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start();  // also restarts after the previous case's failure
    std::exception_ptr e;
    try {
      c.raise();
    } catch (...) {
      e = std::current_exception();
    }
    state->failNextRead(std::move(e));  // the reader thread ends up with the last reference
    ASSERT_TRUE(readerFailed(handle));
    HalvikDaqSample buf[1];
    std::uint32_t n = 0;
    EXPECT_EQ(halvik_daq_read(handle, buf, 1, &n, 0), c.status);
    EXPECT_EQ(lastError(), c.text);
  }
}

TEST_F(ReaderTest, StartAfterFailureRestartsWithClearedCounters) {
  start();
  state->push({rampBlock(kCh, 0, 3)});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  state->failNextReadWith<std::runtime_error>("read failed");
  ASSERT_TRUE(readerFailed(handle));

  start();
  EXPECT_EQ(info(handle).streaming, 1);
  HalvikDaqStats s = stats(handle);
  EXPECT_EQ(s.samples_received, 0u);
  EXPECT_EQ(s.buffered, 0u);
  EXPECT_EQ(state->with([](ScriptState& st) { return st.starts; }), 2);
  state->push({rampBlock(kCh, 50, 2)});
  ASSERT_TRUE(receivedAtLeast(handle, 2));
  const auto got = drain(handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].raw, 50);
}

TEST_F(ReaderTest, StartingTwiceKeepsTheFirstStartsCounters) {
  start();
  state->push({rampBlock(kCh, 0, 5)});
  ASSERT_TRUE(receivedAtLeast(handle, 5));
  start();
  EXPECT_EQ(stats(handle).samples_received, 5u);
  EXPECT_EQ(stats(handle).buffered, 5u);
  EXPECT_EQ(state->with([](ScriptState& s) { return s.starts; }), 1);
}

TEST_F(ReaderTest, SourceStartFailureLeavesTheSessionIdle) {
  state->startFailure = std::make_exception_ptr(std::runtime_error("启动超时"));
  EXPECT_EQ(halvik_daq_start(handle), HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_EQ(lastError(), "启动超时");
  EXPECT_EQ(info(handle).streaming, 0);
  HalvikDaqSample buf[1];
  std::uint32_t n = 0;
  EXPECT_EQ(halvik_daq_read(handle, buf, 1, &n, 0), HALVIK_DAQ_ERROR_INVALID_STATE);
}

TEST_F(ReaderTest, StopKeepsBufferedRecordsAndStopsTheSourceEvenWhenIdle) {
  EXPECT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  EXPECT_EQ(state->with([](ScriptState& s) { return s.stops; }), 1);
  start();
  state->push({rampBlock(kCh, 0, 3)});
  ASSERT_TRUE(receivedAtLeast(handle, 3));
  EXPECT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
  EXPECT_EQ(info(handle).streaming, 0);
  EXPECT_EQ(stats(handle).buffered, 3u);
  EXPECT_EQ(stats(handle).buffer_capacity, HALVIK_DAQ_BUFFER_CAPACITY);
}

TEST_F(ReaderTest, InvalidSampleTimeIsAReaderFailure) {
  start();
  auto bad = std::make_shared<halvik::SampleBlock>(*codeBlock(kCh, 0, {1}));
  bad->samplePeriod = 0.001;  // a period without an anchor cannot be timed
  state->push({bad});
  ASSERT_TRUE(readerFailed(handle));
  HalvikDaqSample buf[1];
  std::uint32_t n = 0;
  EXPECT_EQ(halvik_daq_read(handle, buf, 1, &n, 0), HALVIK_DAQ_ERROR_IO);
  EXPECT_EQ(lastError(), "Sample period requires time anchor");
}

}  // namespace
}  // namespace capi_test
