// Device::on_samples: batches of exactly N samples on the Device's own thread, in order and
// continuous; gap, failure and end events; stop and close from inside a handler; an
// exception thrown by a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "halvik_daq.hpp"

namespace {

namespace daq = halvik::daq;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// What the handlers saw, in the order they ran, and a way to wait for it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;  // "batch", "gap", "failure", "end"
  std::vector<std::vector<daq::Sample>> batches;
  std::vector<daq::Gap> gaps;
  std::vector<daq::Error> failures;
  std::vector<daq::End> ends;
  std::vector<std::thread::id> threads;

  void note(const char* what) {
    log.push_back(what);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  daq::SamplesCallback on_batch() {
    return [this](const std::vector<daq::Sample>& batch) {
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(batch);
      note("batch");
    };
  }
  daq::StreamHandlers handlers() {
    daq::StreamHandlers h;
    h.on_gap = [this](const daq::Gap& gap) {
      std::lock_guard<std::mutex> lock(mutex);
      gaps.push_back(gap);
      note("gap");
    };
    h.on_failure = [this](const daq::Error& e) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(e);
      note("failure");
    };
    h.on_end = [this](const daq::End& end) {
      std::lock_guard<std::mutex> lock(mutex);
      ends.push_back(end);
      note("end");
    };
    return h;
  }
  template <typename F>
  bool wait_for(F&& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, condition);
  }
};

// Batches must join up: each sample one period after the one before, none flagged as a gap.
void expect_continuous(const std::vector<std::vector<daq::Sample>>& batches, double rate_hz) {
  const daq::Sample* previous = nullptr;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (const daq::Sample& s : batches[b]) {
      if (previous != nullptr) {
        ASSERT_NEAR(s.time_s - previous->time_s, 1.0 / rate_hz, 1e-6 / rate_hz) << "batch " << b;
      }
      ASSERT_EQ(s.flags & daq::kFlagGap, 0u) << "batch " << b;
      previous = &s;
    }
  }
}

// Makes the library flag a gap while a stream runs: holds the stream's thread in a batch
// callback until samples wait unread in the library's buffer, then tares, which empties the
// buffer; the next sample stored carries the gap flag.
class GapMaker {
 public:
  // Wraps a batch callback: the `hold_at`-th batch waits for the tare.
  daq::SamplesCallback wrap(daq::SamplesCallback inner, int hold_at) {
    return [this, inner, hold_at](const std::vector<daq::Sample>& batch) {
      inner(batch);
      if (++batches_ != hold_at) return;
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [this] { return released_; });
    };
  }
  // Waits for the hold, then tares once samples wait unread, then lets the thread go on.
  void tare_while_held(daq::Device& dev) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, kPatience, [this] { return held_; }));
    }
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (dev.stats().buffered == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    dev.tare();
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<int> batches_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST(CppEvents, BatchesOfExactlyNInOrderOnTheDevicesThread) {
  // Everything the handlers use is declared before the Device, which ends their thread first.
  Recorder r;
  daq::Device dev = daq::Device::open_simulator();
  const auto caller = std::this_thread::get_id();
  dev.on_samples(480, r.on_batch(), r.handlers());
  EXPECT_TRUE(dev.events_running());
  EXPECT_TRUE(dev.info().streaming) << "on_samples starts acquisition";
  ASSERT_TRUE(r.wait_for([&] { return r.batches.size() >= 5; }));

  // Samples go to the callback only while it runs.
  try {
    dev.read(10, 0ms);
    ADD_FAILURE() << "read while the callback takes the samples";
  } catch (const daq::Error& e) {
    EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_INVALID_STATE);
  }
  try {
    dev.on_samples(10, [](const std::vector<daq::Sample>&) {});
    ADD_FAILURE() << "a second stream on one device";
  } catch (const daq::Error& e) {
    EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_INVALID_STATE);
  }

  dev.stop();
  EXPECT_FALSE(dev.events_running());
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& batch : r.batches) ASSERT_EQ(batch.size(), 480u);
  expect_continuous(r.batches, dev.sample_rate());
  ASSERT_EQ(r.ends.size(), 1u);
  EXPECT_EQ(r.ends[0].reason, daq::EndReason::stopped);
  EXPECT_LT(r.ends[0].unfinished.size(), 480u);
  if (!r.ends[0].unfinished.empty()) {
    EXPECT_NEAR(r.ends[0].unfinished.front().time_s - r.batches.back().back().time_s, 1.0 / dev.sample_rate(), 1e-9);
  }
  EXPECT_EQ(r.log.back(), "end");
  EXPECT_TRUE(r.gaps.empty());
  EXPECT_TRUE(r.failures.empty());
  for (const auto& id : r.threads) {
    EXPECT_NE(id, caller);
    EXPECT_EQ(id, r.threads.front());
  }
  EXPECT_EQ(dev.callback_error(), nullptr);
}

TEST(CppEvents, ArgumentsAreChecked) {
  daq::Device dev = daq::Device::open_simulator();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { dev.on_samples(0, [](const std::vector<daq::Sample>&) {}); },
           [&] { dev.on_samples(10, nullptr); },
       }) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const daq::Error& e) {
      EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
    }
  }
  EXPECT_FALSE(dev.events_running());
  daq::Device none = std::move(dev);
  try {
    dev.on_samples(10, [](const std::vector<daq::Sample>&) {});
    ADD_FAILURE() << "a moved-from device streamed";
  } catch (const daq::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid or null HalvikDaqHandle");
  }
}

// stop() and close() from inside a handler return, end the stream and leave the samples that
// followed in the library's buffer (stop) or free the session (close).
TEST(CppEvents, StopOrCloseFromInsideACallbackEndsTheStream) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "stop");
    Recorder r;
    int calls = 0;
    daq::Device dev = daq::Device::open_simulator();
    dev.on_samples(
        100,
        [&](const std::vector<daq::Sample>&) {
          if (++calls == 3) {
            if (close) {
              dev.close();
            } else {
              dev.stop();
            }
          }
        },
        r.handlers());
    ASSERT_TRUE(r.wait_for([&] { return !r.ends.empty(); })) << "no end after " << calls << " batches";
    EXPECT_EQ(calls, 3) << "batches after the stop";
    EXPECT_EQ(r.ends[0].reason, daq::EndReason::stopped);
    EXPECT_TRUE(r.ends[0].unfinished.empty());
    if (close) {
      EXPECT_FALSE(dev.is_open());
    } else {
      EXPECT_FALSE(dev.info().streaming);
      dev.stop();  // joins the ended thread
      EXPECT_FALSE(dev.events_running());
    }
  }
}

// Destroying the Device from inside its own handler (the owner kept it in a unique_ptr).
TEST(CppEvents, DestroyingTheDeviceFromItsHandler) {
  Recorder r;
  auto dev = std::make_unique<daq::Device>(daq::Device::open_simulator());
  dev->on_samples(50, [&](const std::vector<daq::Sample>&) { dev.reset(); }, r.handlers());
  ASSERT_TRUE(r.wait_for([&] { return !r.ends.empty(); }));
  EXPECT_EQ(r.ends[0].reason, daq::EndReason::stopped);
}

struct Boom : std::runtime_error {
  Boom() : std::runtime_error("boom in the callback") {}
};

TEST(CppEvents, AnExceptionInACallbackStopsAndIsThrownByTheNextCall) {
  Recorder r;
  int calls = 0;
  bool thrown_from_gap = false;
  GapMaker maker;
  daq::Device dev = daq::Device::open_simulator();
  dev.on_samples(
      100,
      [&](const std::vector<daq::Sample>&) {
        if (++calls == 2) throw Boom();
      },
      r.handlers());
  ASSERT_TRUE(r.wait_for([&] { return !r.ends.empty(); }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.ends[0].reason, daq::EndReason::callback_error);
  ASSERT_NE(dev.callback_error(), nullptr);
  EXPECT_THROW(std::rethrow_exception(dev.callback_error()), Boom);
  // Acquisition was stopped; the next call throws the callback's own exception, once.
  ASSERT_TRUE([&] {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (dev.events_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return !dev.events_running();
  }());
  EXPECT_THROW(dev.info(), Boom);
  EXPECT_FALSE(dev.info().streaming);
  EXPECT_NE(dev.callback_error(), nullptr) << "kept until the next stream";

  // The same from the gap handler. What the first stream left in the buffer is read first, so
  // that the restart loses nothing and the gap is the tare's.
  while (dev.stats().buffered > 0) dev.read(4096, 0ms);
  dev.on_samples(
      100, maker.wrap([](const std::vector<daq::Sample>&) {}, 1),
      daq::StreamHandlers{[&](const daq::Gap&) {
                            thrown_from_gap = true;
                            throw Boom();
                          },
                          nullptr, nullptr});
  EXPECT_EQ(dev.callback_error(), nullptr);
  maker.tare_while_held(dev);
  ASSERT_TRUE([&] {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (dev.events_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return !dev.events_running();
  }());
  EXPECT_TRUE(thrown_from_gap);
  EXPECT_THROW(dev.stop(), Boom);
  dev.stop();  // thrown once only
}

// A tare empties the library's buffer while the stream runs: the next sample carries the gap
// flag, and the gap event comes before the batch that holds it, with no count (the buffer
// did not overflow).
TEST(CppEvents, AGapIsReportedBeforeItsBatch) {
  Recorder r;
  GapMaker maker;
  daq::Device dev = daq::Device::open_simulator();
  dev.on_samples(240, maker.wrap(r.on_batch(), 2), r.handlers());
  maker.tare_while_held(dev);
  // Until the batch that holds the first gap has come too.
  ASSERT_TRUE(r.wait_for([&] { return !r.gaps.empty() && r.batches.size() > r.gaps.front().index / 240; }));
  dev.stop();
  std::lock_guard<std::mutex> lock(r.mutex);
  const daq::Gap gap = r.gaps.front();
  EXPECT_FALSE(gap.lost.has_value());
  // The flagged sample sits at gap.index of the stream; the gap came before its batch.
  const std::size_t batch = static_cast<std::size_t>(gap.index / 240);
  ASSERT_LT(batch, r.batches.size());
  const daq::Sample& flagged = r.batches[batch][gap.index % 240];
  EXPECT_NE(flagged.flags & daq::kFlagGap, 0u);
  EXPECT_EQ(flagged.time_s, gap.time_s);
  std::size_t batches_before_gap = 0;
  for (const std::string& what : r.log) {
    if (what == "gap") break;
    batches_before_gap += what == "batch" ? 1 : 0;
  }
  EXPECT_EQ(batches_before_gap, batch);
}

// A callback slower than the stream makes the library's buffer overflow: the oldest samples
// are dropped, and the loss comes as a gap with its count, never silently.
TEST(CppEvents, ASlowCallbackShowsAsAGapWithTheCountLost) {
  // The emulated instrument at 38400 Hz fills the library's buffer (131072) in under 4 s.
  if (e2e::emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program";
  e2e::EmulatorProcess emu({"--rate", "38400"});
  Recorder r;
  bool waited = false;
  daq::Device dev = daq::Device::open(emu.port());
  const double rate = dev.sample_rate();
  HalvikDaqHandle handle = dev.native_handle();
  daq::StreamHandlers handlers = r.handlers();
  dev.on_samples(
      1000,
      [&](const std::vector<daq::Sample>& batch) {
        if (!waited) {
          // Hold the thread until the library has dropped samples (its buffer holds 131072).
          waited = true;
          const auto give_up = std::chrono::steady_clock::now() + 60s;
          HalvikDaqStats stats{};
          while (halvik_daq_get_stats(handle, &stats) == HALVIK_DAQ_OK && stats.samples_dropped == 0 &&
                 std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
          }
        }
        r.on_batch()(batch);
      },
      handlers);
  ASSERT_TRUE(r.wait_for([&] { return !r.gaps.empty(); }));
  dev.stop();
  const daq::Stats stats = dev.stats();
  std::lock_guard<std::mutex> lock(r.mutex);
  const daq::Gap gap = r.gaps.front();
  ASSERT_TRUE(gap.lost.has_value());
  EXPECT_GE(*gap.lost, 1u);
  EXPECT_LE(*gap.lost, stats.samples_dropped);
  EXPECT_GE(gap.index, 1000u);
  // Sample times show the hole the count describes, up to the drops that followed the read.
  const daq::Sample& flagged = r.batches.at(gap.index / 1000)[gap.index % 1000];
  const daq::Sample& before = gap.index % 1000 == 0 ? r.batches.at(gap.index / 1000 - 1).back()
                                                    : r.batches.at(gap.index / 1000)[gap.index % 1000 - 1];
  // (The emulated instrument's sample times carry up to a millisecond of packet timing.)
  const double missing = (flagged.time_s - before.time_s) * rate - 1.0;
  EXPECT_GE(missing + 0.002 * rate, static_cast<double>(*gap.lost));
}

// The instrument goes away during the stream: the failure event carries the library's status,
// text and meaning, then the stream ends.
TEST(CppEvents, TheInstrumentGoingAwayIsAFailureEvent) {
  if (e2e::emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program";
  e2e::EmulatorProcess emu({"--rate", "4800"});
  Recorder r;
  daq::Device dev = daq::Device::open(emu.port());
  dev.on_samples(480, r.on_batch(), r.handlers());
  ASSERT_TRUE(r.wait_for([&] { return r.batches.size() >= 2; }));
  ASSERT_TRUE(emu.fault("disappear"));
  ASSERT_TRUE(r.wait_for([&] { return !r.ends.empty(); }));
  std::lock_guard<std::mutex> lock(r.mutex);
  ASSERT_EQ(r.failures.size(), 1u);
  const daq::Error& failure = r.failures[0];
  EXPECT_NE(failure.status(), HALVIK_DAQ_OK);
  EXPECT_FALSE(std::string(failure.what()).empty());
  EXPECT_FALSE(failure.meaning().empty());
  EXPECT_EQ(failure.meaning(), daq::meaning_of(failure.what(), failure.status()));
  EXPECT_EQ(r.ends[0].reason, daq::EndReason::failed);
  EXPECT_EQ(r.log.back(), "end");
  EXPECT_EQ(r.log[r.log.size() - 2], "failure");
  double last = -1.0;
  for (const auto& batch : r.batches) {
    for (const daq::Sample& s : batch) {
      ASSERT_GT(s.time_s, last);
      last = s.time_s;
    }
  }
}

// At 38400 Hz from the emulated instrument, every sample reaches the callbacks once.
TEST(CppEvents, EverySampleOnceAt38400HzFromTheEmulator) {
  if (e2e::emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program";
  const char* text = std::getenv("HALVIK_WRAPPER_STREAM_SECONDS");
  const double seconds = text != nullptr && std::atof(text) > 0 ? std::atof(text) : 3.0;
  const auto wanted = static_cast<std::size_t>(std::ceil(seconds * 10));  // batches of 0.1 s
  e2e::EmulatorProcess emu({"--rate", "38400"});
  Recorder r;
  daq::Device dev = daq::Device::open(emu.port());
  dev.on_samples(3840, r.on_batch(), r.handlers());
  ASSERT_TRUE(r.wait_for([&] { return r.batches.size() >= wanted; }));
  dev.stop();
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_TRUE(r.gaps.empty());
  EXPECT_TRUE(r.failures.empty());
  double last = -1.0;
  for (const auto& batch : r.batches) {
    ASSERT_EQ(batch.size(), 3840u);
    for (const daq::Sample& s : batch) {
      ASSERT_GT(s.time_s, last);
      ASSERT_EQ(s.flags, 0u);
      last = s.time_s;
    }
  }
  const daq::Stats stats = dev.stats();
  RecordProperty("samples_in_batches", std::to_string(r.batches.size() * 3840u));
  RecordProperty("samples_dropped", std::to_string(stats.samples_dropped));
  EXPECT_EQ(stats.samples_dropped, 0u);
  EXPECT_EQ(stats.samples_received,
            r.batches.size() * 3840u + r.ends.at(0).unfinished.size() + stats.buffered);
}

}  // namespace
