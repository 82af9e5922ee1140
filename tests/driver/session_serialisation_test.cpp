// A session over the real driver: when the reader thread fails, the driver must never be
// driven by two threads at once (the reader stopping it while a control call such as a
// preheat change talks to the instrument), and the instrument must still end up stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "capi/session.h"
#include "driver_rig.h"
#include "halvik_daq.h"
#include "session_over_rig.h"

namespace driver_test {
namespace {

// Generous bound for waiting on the reader thread; never a speed requirement.
constexpr auto kPatience = 30s;

struct SessionRig : SessionOverRig {
  HalvikDaqStatus readerStatus() {
    std::lock_guard lock(handle->dataMutex);
    return handle->readerStatus;
  }
  std::uint64_t received() {
    HalvikDaqStats stats{};
    EXPECT_EQ(halvik_daq_get_stats(handle, &stats), HALVIK_DAQ_OK);
    return stats.samples_received;
  }
  bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(SessionSerialisation, ReaderFailureNeverDrivesTheTransportBesideAControlCall) {
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    SessionRig s;
    s.rig.tap->dwell = 100us;  // every transport call lasts a little, so an overlap would show
    ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK);
    ASSERT_TRUE(s.waitFor([&] { return s.received() > 0; }));

    s.rig.tap->failNextReads(1);
    // Keep a control call that reaches the driver going while the reader fails and stops.
    bool on = (trial % 2) == 0;
    int afterFailure = 0;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (afterFailure < 40 && std::chrono::steady_clock::now() < until) {
      const HalvikDaqStatus st = halvik_daq_set_excitation_preheat(s.handle, on ? 1 : 0);
      EXPECT_EQ(st, HALVIK_DAQ_OK) << halvik_daq_last_error();
      on = !on;
      if (s.readerStatus() != HALVIK_DAQ_OK) ++afterFailure;
    }
    EXPECT_FALSE(s.rig.tap->overlapped.load());

    HalvikDaqSample sample{};
    std::uint32_t n = 0;
    while (halvik_daq_read(s.handle, &sample, 1, &n, 0) == HALVIK_DAQ_OK && n > 0) {
    }
    EXPECT_EQ(halvik_daq_read(s.handle, &sample, 1, &n, 0), HALVIK_DAQ_ERROR_IO);
    EXPECT_STREQ(halvik_daq_last_error(), "串口读取失败");

    // Whoever stopped the driver, after a stop call the instrument is idle.
    ASSERT_EQ(halvik_daq_stop(s.handle), HALVIK_DAQ_OK);
    EXPECT_FALSE(s.rig.emulator->snapshot().acquiring);
    EXPECT_FALSE(s.rig.tap->overlapped.load());
  }
}

// Holds controlMutex, as a control call does, across a reader failure.
struct ControlCallInProgress {
  explicit ControlCallInProgress(SessionRig& rig) : s(rig), lock(rig.handle->controlMutex) {
    mark = s.rig.mark();
    s.rig.tap->failNextReads(1);
    EXPECT_TRUE(s.waitFor([&] {
      std::lock_guard tapLock(s.rig.tap->mutex);
      return s.rig.tap->failingReads == 0;
    }));
    std::this_thread::sleep_for(20ms);  // room for a wrong stop to show; not needed when right
  }
  SessionRig& s;
  std::unique_lock<std::mutex> lock;
  std::size_t mark = 0;
};

TEST(SessionSerialisation, FailedReaderWaitsForTheControlCallThenStops) {
  SessionRig s;
  ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK);
  ASSERT_TRUE(s.waitFor([&] { return s.received() > 0; }));
  {
    ControlCallInProgress call(s);
    EXPECT_TRUE(s.rig.sentSince(call.mark).empty());  // the reader left the driver alone
    EXPECT_TRUE(s.rig.emulator->snapshot().acquiring);
  }
  // Once the control call is over, the reader reports the failure and stops the instrument.
  ASSERT_TRUE(s.waitFor([&] { return s.readerStatus() != HALVIK_DAQ_OK; }));
  ASSERT_TRUE(s.waitFor([&] { return !s.rig.emulator->snapshot().acquiring; }));
  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(s.handle, &info), HALVIK_DAQ_OK);
  EXPECT_EQ(info.streaming, 0);

  ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_TRUE(s.waitFor([&] { return s.received() > 0; }));
  ASSERT_EQ(halvik_daq_stop(s.handle), HALVIK_DAQ_OK);
  EXPECT_FALSE(s.rig.emulator->snapshot().acquiring);
  EXPECT_FALSE(s.rig.tap->overlapped.load());
}

TEST(SessionSerialisation, StopThatMeetsAFailedReaderTakesTheStopOver) {
  SessionRig s;
  ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK);
  ASSERT_TRUE(s.waitFor([&] { return s.received() > 0; }));
  {
    ControlCallInProgress call(s);
    // What halvik_daq_stop and halvik_daq_close do under controlMutex: the join must not wait on
    // the failed reader, and the stop is theirs, not a failure to report.
    s.handle->stopReaderAndSourceLocked();
    EXPECT_FALSE(s.rig.emulator->snapshot().acquiring);
  }
  EXPECT_FALSE(s.rig.tap->overlapped.load());
  ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_TRUE(s.waitFor([&] { return s.received() > 0; }));
}

TEST(SessionSerialisation, StartThatMeetsAFailedReaderStopsTheDriverBeforeStarting) {
  SessionRig s;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(halvik_daq_start(s.handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
    ASSERT_TRUE(s.waitFor([&] { return s.received() > 0; }));
    std::thread restart;
    HalvikDaqStatus restarted = HALVIK_DAQ_OK;
    std::string text;
    {
      ControlCallInProgress call(s);
      // A restart queues behind the control call; it usually gets controlMutex before the
      // failed reader, which then leaves the stop to it.
      restart = std::thread([&] {
        restarted = halvik_daq_start(s.handle);
        text = halvik_daq_last_error();
      });
      std::this_thread::sleep_for(5ms);
    }
    restart.join();
    EXPECT_EQ(restarted, HALVIK_DAQ_OK) << text;
    ASSERT_TRUE(s.waitFor([&] { return s.readerStatus() == HALVIK_DAQ_OK && s.received() > 0; }));
    EXPECT_TRUE(s.rig.emulator->snapshot().acquiring);
    ASSERT_EQ(halvik_daq_stop(s.handle), HALVIK_DAQ_OK);
  }
  EXPECT_FALSE(s.rig.tap->overlapped.load());
}

}  // namespace
}  // namespace driver_test
