// Several threads on one session: shared reads, stop and close against waiting or running
// threads, and per-thread error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "scripted_source.h"

namespace capi_test {
namespace {

// Two threads drain 20000 ramp samples, pushed as forty 500-sample blocks, with reads of up to 97
// records and a 20 ms timeout. Because 97 does not divide 500, reads straddle block boundaries.
// Each loop ends when the shared count reaches the total, or when kPatience runs out.
TEST(Threads, TwoReadersShareTheRecordsEachDeliveredOnce) {
  auto state = stateWith({bridgeChannel(kCh)});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);

  constexpr std::uint64_t kTotal = 20000;
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::int32_t> seen[2];
  auto readerThread = [&](int who) {
    HalvikDaqSample buf[97];
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (delivered.load() < kTotal && std::chrono::steady_clock::now() < end) {
      std::uint32_t n = 0;
      if (halvik_daq_read(h, buf, 97, &n, 20) != HALVIK_DAQ_OK) break;
      for (std::uint32_t i = 0; i < n; ++i) seen[who].push_back(buf[i].raw);
      delivered += n;
    }
  };
  std::thread a(readerThread, 0);
  std::thread b(readerThread, 1);
  for (std::uint64_t first = 0; first < kTotal; first += 500) state->push({rampBlock(kCh, first, 500)});
  a.join();
  b.join();

  ASSERT_EQ(delivered.load(), kTotal);
  // Sorting the merged raw codes and matching them to 0..19999 proves every sample was delivered
  // exactly once, with no gaps and no repeats.
  std::vector<std::int32_t> all(seen[0]);
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  std::sort(all.begin(), all.end());
  for (std::uint64_t i = 0; i < kTotal; ++i) ASSERT_EQ(all[i], static_cast<std::int32_t>(i));
  // Within one thread records arrive in order.
  for (const auto& one : seen) EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  EXPECT_EQ(stats(h).samples_dropped, 0u);
}

// A read that would wait ten minutes must return promptly when another thread stops acquisition. n
// starts at 7, so the check that it ends at 0 shows the read wrote the count.
TEST(Threads, StopWakesABlockedRead) {
  auto state = stateWith({bridgeChannel(kCh)});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  std::promise<void> reading;
  std::future<void> readingStarted = reading.get_future();
  auto result = std::async(std::launch::async, [&] {
    HalvikDaqSample buf[4];
    std::uint32_t n = 7;
    // The read signals just before blocking, and the 50 ms sleep below makes it likely to be
    // waiting when the stop arrives. Either order is accepted further down.
    reading.set_value();
    const HalvikDaqStatus st = halvik_daq_read(h, buf, 4, &n, 600000);  // ten minutes
    return std::make_pair(st, n);
  });
  ASSERT_EQ(readingStarted.wait_for(kPatience), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(halvik_daq_stop(h), HALVIK_DAQ_OK);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready) << "the stop did not wake the read";
  const auto [st, n] = result.get();
  // Woken while waiting: OK with nothing; or the stop came first: not running.
  EXPECT_TRUE(st == HALVIK_DAQ_OK || st == HALVIK_DAQ_ERROR_INVALID_STATE) << st;
  EXPECT_EQ(n, 0u);
}

// A failure in the background reader must end a waiting read with an I/O status. The failure's
// text becomes the last error on the reading thread, which is why lastError is captured inside the
// task.
TEST(Threads, AReaderFailureWakesABlockedRead) {
  auto state = stateWith({bridgeChannel(kCh)});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  auto result = std::async(std::launch::async, [&] {
    HalvikDaqSample buf[4];
    std::uint32_t n = 0;
    const HalvikDaqStatus st = halvik_daq_read(h, buf, 4, &n, 600000);
    return std::make_pair(st, lastError());
  });
  std::this_thread::sleep_for(50ms);
  state->failNextReadWith<std::runtime_error>("串口已断开");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const auto [st, text] = result.get();
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_IO);
  EXPECT_EQ(text, "串口已断开");
}

// A read blocked with a long timeout must not hold up configuration: changing the scaling mode and
// querying info both complete while it waits. One pushed sample then lets the read return OK.
TEST(Threads, ConfigurationIsNotBlockedByALongRead) {
  auto state = stateWith({bridgeChannel(kCh)});
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  auto reading = std::async(std::launch::async, [&] {
    HalvikDaqSample buf[1];
    std::uint32_t n = 0;
    return halvik_daq_read(h, buf, 1, &n, 600000);
  });
  std::this_thread::sleep_for(20ms);
  // Both take the control lock, which the read does not hold.
  EXPECT_EQ(halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW), HALVIK_DAQ_OK);
  EXPECT_EQ(info(h).streaming, 1);
  state->push({rampBlock(kCh, 0, 1)});
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get(), HALVIK_DAQ_OK);
}

// The generator streams 8-sample blocks without end, and 64 received records show the reader is
// active. Resetting the handle closes the session while it runs. The script state is then read
// under its own mutex.
TEST(Threads, CloseWhileRunningJoinsTheReaderAndStopsTheSource) {
  auto state = stateWith({bridgeChannel(kCh)});
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->generator = [next] { return std::vector<halvik::SampleBlockPtr>{rampBlock(kCh, next->fetch_add(8), 8)}; };
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  ASSERT_TRUE(receivedAtLeast(h, 64));
  h.reset();
  std::lock_guard<std::mutex> l(state->mutex);
  EXPECT_TRUE(state->destroyed);
  EXPECT_GE(state->stops, 1);
  EXPECT_FALSE(state->running);
  // The reader was joined before the source stopped, so it never read a stopped source.
  EXPECT_EQ(state->readsWhileStopped, 0);
}

// No start is called, so the zero-timeout read on thread A fails as not running. Thread B then
// makes a successful call, which leaves its own last error empty, followed by a failing one. A's
// text must be unchanged afterwards, so the last error is kept per thread.
TEST(Threads, AFailureOnOneThreadLeavesAnotherThreadsLastErrorAlone) {
  auto state = stateWith({bridgeChannel(kCh)});
  Handle h = openScripted(state);
  // Promises, not a latch: the mingw runtime's latch can miss its wake-up and hang.
  std::promise<void> failed;
  std::promise<void> succeeded;
  std::future<void> aFailed = failed.get_future();
  std::future<void> bSucceeded = succeeded.get_future();
  std::string textA;
  std::string textAfter;
  std::thread a([&] {
    HalvikDaqSample buf[1];
    std::uint32_t n = 0;
    EXPECT_EQ(halvik_daq_read(h, buf, 1, &n, 0), HALVIK_DAQ_ERROR_INVALID_STATE);
    textA = lastError();
    failed.set_value();
    EXPECT_EQ(bSucceeded.wait_for(kPatience), std::future_status::ready);
    textAfter = lastError();
  });
  std::thread b([&] {
    EXPECT_EQ(aFailed.wait_for(kPatience), std::future_status::ready);
    HalvikDaqStats s{};
    EXPECT_EQ(halvik_daq_get_stats(h, &s), HALVIK_DAQ_OK);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(halvik_daq_set_tare_offset(h, std::numeric_limits<double>::infinity()),
              HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "Tare offset must be finite");
    succeeded.set_value();
  });
  a.join();
  b.join();
  EXPECT_EQ(textA, "Acquisition is not running; call halvik_daq_start() first");
  EXPECT_EQ(textAfter, textA);
}

// The channel gets a nameplate so that switching to nameplate scaling has something to scale with.
// The background calls' statuses are ignored, because their 5 ms reads may simply time out.
TEST(Threads, ReadersConfigurationAndTareTogether) {
  // Exercises every lock path at once; the sanitizer build checks for races.
  auto state = stateWith({bridgeChannel(kCh)});
  state->channels[0].sensor.bridge = nameplate();
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->generator = [next] { return std::vector<halvik::SampleBlockPtr>{rampBlock(kCh, next->fetch_add(16), 16)}; };
  Handle h = openScripted(state);
  ASSERT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    HalvikDaqSample buf[64];
    while (!done) {
      std::uint32_t n = 0;
      halvik_daq_read(h, buf, 64, &n, 5);
    }
  });
  std::thread other([&] {
    while (!done) {
      HalvikDaqSample s{};
      halvik_daq_read_latest(h, &s, 5);
      HalvikDaqStats st{};
      halvik_daq_get_stats(h, &st);
      halvik_daq_set_tare_offset(h, 1.0);
    }
  });
  // Twenty rounds alternate raw and nameplate scaling. Each round also makes a get_info call with
  // a null output, which must be refused, and a full info query.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(halvik_daq_set_scaling_mode(h, i % 2 ? HALVIK_DAQ_SCALING_RAW : HALVIK_DAQ_SCALING_NAMEPLATE),
              HALVIK_DAQ_OK);
    EXPECT_EQ(halvik_daq_get_info(h, nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
    info(h);
  }
  // An instant tare succeeds amid the other traffic. The final stop and restart show the session
  // is still usable after the contention.
  EXPECT_EQ(halvik_daq_tare(h, 0.0, nullptr), HALVIK_DAQ_OK) << lastError();
  done = true;
  reader.join();
  other.join();
  EXPECT_EQ(halvik_daq_stop(h), HALVIK_DAQ_OK);
  EXPECT_EQ(halvik_daq_start(h), HALVIK_DAQ_OK);
}

}  // namespace
}  // namespace capi_test
