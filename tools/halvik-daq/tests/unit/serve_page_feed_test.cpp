// A page's feed over a simulator session: a page whose writes hang holds up neither another
// page nor the instrument, and gets the newest state (with every plot column it missed) once
// its write returns, not a queue of old ones.
#include "serve_page_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "serve_test_support.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using serve_test::waitFor;


// A page whose writes can be held, as a page on a stalled network holds the server's write.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int entered = 0;
  std::vector<std::string> texts;

  bool write(std::string_view text) {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    texts.emplace_back(text);
    return true;
  }
  int enteredCount() {
    std::lock_guard lock(mutex);
    return entered;
  }
  // Holds every write that begins from now on; returns how many began before.
  int hold() {
    std::lock_guard lock(mutex);
    held = true;
    return entered;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
};

// The plot column sequences of a state of one instrument.
std::vector<std::uint64_t> columnSequences(const std::string& state) {
  std::vector<std::uint64_t> out;
  const std::size_t at = state.find("\"columns\":[");
  const std::string columns = state.substr(at);
  const std::regex column(R"(\[(\d+),)");
  for (auto it = std::sregex_iterator(columns.begin(), columns.end(), column); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoull((*it)[1]));
  }
  return out;
}

TEST(PageFeed, ASlowPageHoldsUpNeitherAnotherPageNorTheInstrument) {
  Session session;
  ASSERT_EQ(halvik_daq_open_simulator(session.out()), HALVIK_DAQ_OK);
  ServeSettings settings;
  settings.recordingDir = std::filesystem::temp_directory_path();
  ServedInstrument instrument(session.get(), "SIM-0001", "the simulator", InstrumentDescription{}, settings);
  instrument.start();
  const std::vector<ServedInstrument*> instruments{&instrument};

  Page slow, fast;
  PageFeed slowFeed(instruments, "/data", [&](std::string_view t) { return slow.write(t); });
  PageFeed fastFeed(instruments, "/data", [&](std::string_view t) { return fast.write(t); });
  std::atomic<bool> ticking{true};
  std::thread clock([&] {
    while (ticking.load()) {
      slowFeed.tick();
      fastFeed.tick();
      std::this_thread::sleep_for(10ms);
    }
  });

  // Once the slow page has plot columns, its next write hangs.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(slow.mutex);
    return !slow.texts.empty() && !columnSequences(slow.texts.back()).empty();
  }));
  const int before = slow.hold();
  ASSERT_TRUE(waitFor([&] { return slow.enteredCount() == before + 1; }));
  const std::uint64_t samplesThen = instrument.view(0).figures.samples;
  const std::uint64_t fastThen = fastFeed.statesSent();
  // Meanwhile the other page gets state after state, and the instrument reads on: a second more.
  ASSERT_TRUE(waitFor([&] {
    return fastFeed.statesSent() >= fastThen + 20 && instrument.view(0).figures.samples >= samplesThen + 4800;
  }));
  EXPECT_EQ(slow.enteredCount(), before + 1);

  // The clock stops, the slow write returns: one state follows, the ticks it missed together.
  ticking.store(false);
  clock.join();
  slow.release();
  const auto written = static_cast<std::uint64_t>(before) + 2;
  ASSERT_TRUE(waitFor([&] { return slowFeed.statesSent() == written; }));
  slowFeed.close();
  slowFeed.join();
  ASSERT_EQ(slow.texts.size(), written);
  // It carries every column from the last one the page had (the open one, grown) on.
  const std::vector<std::uint64_t> held = columnSequences(slow.texts[written - 2]);
  const std::vector<std::uint64_t> next = columnSequences(slow.texts[written - 1]);
  ASSERT_FALSE(held.empty());
  ASSERT_GT(next.size(), 100u);  // more than a second of 4.17 ms columns
  EXPECT_EQ(next.front(), held.back());
  for (std::size_t i = 1; i < next.size(); ++i) ASSERT_EQ(next[i], next[i - 1] + 1);

  fastFeed.close();
  instrument.stop();
  EXPECT_EQ(instrument.view(0).dropped, 0u);
}

}  // namespace
}  // namespace cli
