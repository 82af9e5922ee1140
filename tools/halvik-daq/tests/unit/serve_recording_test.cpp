// A recording started from the live page, written into a sink that keeps everything in memory
// and can be held back, so that the writer falls behind on purpose.
#include "serve_recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "halvik_daq.h"
#include "serve_test_support.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using serve_test::waitFor;

// What the sink saw, shared with the test (the recording owns the sink itself).
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  std::vector<double> times;
  std::vector<std::int32_t> raw;
  std::vector<std::uint32_t> flags;
  std::vector<GapRow> gaps;
  InstrumentStats stats;
  int finishes = 0;
  int closes = 0;
  std::size_t appends = 0;
};

class MemorySink final : public ClosableSink {
 public:
  explicit MemorySink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void append(const SampleBatch& b) override {
    std::unique_lock lock(seen_->mutex);
    ++seen_->appends;
    seen_->changed.notify_all();
    seen_->changed.wait(lock, [&] { return !seen_->held; });
    seen_->times.insert(seen_->times.end(), b.times.begin(), b.times.end());
    seen_->raw.insert(seen_->raw.end(), b.raw.begin(), b.raw.end());
    seen_->flags.insert(seen_->flags.end(), b.flags.begin(), b.flags.end());
  }
  void addGaps(std::size_t, std::span<const GapRow> gaps) override {
    std::lock_guard lock(seen_->mutex);
    seen_->gaps.insert(seen_->gaps.end(), gaps.begin(), gaps.end());
  }
  void writeStats(std::size_t, const InstrumentStats& stats) override {
    std::lock_guard lock(seen_->mutex);
    seen_->stats = stats;
  }
  void flush() override {}
  void finish() override {
    std::lock_guard lock(seen_->mutex);
    ++seen_->finishes;
  }
  void close() override {
    std::lock_guard lock(seen_->mutex);
    ++seen_->closes;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

constexpr double kRate = 1000.0;

// `n` samples of the session from index `first` on: time first/rate, raw = the index.
SampleBatch batch(std::size_t first, std::size_t n) {
  SampleBatch b;
  for (std::size_t i = first; i < first + n; ++i) {
    b.times.push_back(static_cast<double>(i) / kRate);
    b.values.push_back(static_cast<double>(i));
    b.raw.push_back(static_cast<std::int32_t>(i));
    b.flags.push_back(i % 7 == 0 ? HALVIK_DAQ_FLAG_ALARM : 0u);
  }
  return b;
}

LiveRecording::SinkFactory factoryFor(const std::shared_ptr<Seen>& seen) {
  return [seen] { return std::unique_ptr<ClosableSink>(std::make_unique<MemorySink>(seen)); };
}


TEST(LiveRecording, EverySampleOfferedIsWrittenOnceFromTimeZero) {
  auto seen = std::make_shared<Seen>();
  LiveRecording rec(factoryFor(seen), kRate, 0.01);
  for (std::size_t first = 5000; first < 8000; first += 250) rec.offer(batch(first, 250));
  rec.setDropped(0);
  rec.close();
  rec.wait();

  const LiveRecording::Status s = rec.status();
  EXPECT_TRUE(s.finished);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.written, 3000u);
  EXPECT_EQ(s.lost, 0u);
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->raw.size(), 3000u);
  for (std::size_t i = 0; i < seen->raw.size(); ++i) ASSERT_EQ(seen->raw[i], static_cast<std::int32_t>(5000 + i));
  EXPECT_DOUBLE_EQ(seen->times.front(), 0.0);
  EXPECT_NEAR(seen->times.back(), 2.999, 1e-9);
  EXPECT_TRUE(seen->gaps.empty());
  EXPECT_EQ(seen->finishes, 1);
  EXPECT_EQ(seen->closes, 1);
  // The closing statistics: what `record` writes, over the recording only.
  EXPECT_EQ(seen->stats.samplesWritten, 3000u);
  EXPECT_EQ(seen->stats.samplesReceived, 3000u);
  EXPECT_EQ(seen->stats.samplesInvalid, 428u);  // the multiples of 7 in [5000, 8000): 5005 to 7994
  EXPECT_DOUBLE_EQ(seen->stats.timeOffsetSeconds, -5.0);
  EXPECT_DOUBLE_EQ(seen->stats.startCallSeconds, 0.01);
}

TEST(LiveRecording, AWriterThatFallsBehindCostsCountedSamplesNeverAWait) {
  auto seen = std::make_shared<Seen>();
  LiveRecordingOptions options;
  options.queueCapacitySamples = 1000;
  LiveRecording rec(factoryFor(seen), kRate, 0.0, options);
  {
    std::lock_guard lock(seen->mutex);
    seen->held = true;
  }
  // The writer takes the first batch and is held in the sink; four more fill the queue.
  rec.offer(batch(0, 250));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(seen->mutex);
    return seen->appends == 1;
  }));
  for (std::size_t first = 250; first < 1250; first += 250) rec.offer(batch(first, 250));
  // Full: these are counted as lost at once, however long the sink is held.
  rec.offer(batch(1250, 250));
  rec.offer(batch(1500, 250));
  EXPECT_EQ(rec.status().lost, 500u);
  rec.setDropped(40);
  {
    std::lock_guard lock(seen->mutex);
    seen->held = false;
  }
  seen->changed.notify_all();
  ASSERT_TRUE(waitFor([&] { return rec.status().backlog == 0; }));
  rec.offer(batch(1750, 250));  // room again: written, after a marked gap
  rec.close();
  rec.wait();

  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->raw.size(), 1500u);
  EXPECT_EQ(seen->raw[1249], 1249);
  EXPECT_EQ(seen->raw[1250], 1750);
  EXPECT_EQ(seen->flags[1250] & HALVIK_DAQ_FLAG_DISCONTINUITY, HALVIK_DAQ_FLAG_DISCONTINUITY);
  ASSERT_EQ(seen->gaps.size(), 1u);
  EXPECT_EQ(seen->gaps[0].index, 1250u);
  EXPECT_EQ(seen->gaps[0].lost, 500u);
  EXPECT_EQ(seen->gaps[0].source, GapSource::kRecorder);
  const InstrumentStats& st = seen->stats;
  EXPECT_EQ(st.samplesLostByRecorder, 500u);
  EXPECT_EQ(st.samplesDropped, 40u);
  EXPECT_EQ(st.samplesReceived - st.samplesDropped, st.samplesWritten + st.samplesLostByRecorder);
}

TEST(LiveRecording, AFileThatCannotBeMadeFailsTheRecordingWithItsText) {
  LiveRecording rec([]() -> std::unique_ptr<ClosableSink> { throw std::runtime_error("disk full"); }, kRate, 0.0);
  ASSERT_TRUE(waitFor([&] { return rec.status().finished; }));
  rec.offer(batch(0, 100));  // nowhere to go: counted, never waited for
  const LiveRecording::Status s = rec.status();
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.failure, "disk full");
  EXPECT_EQ(s.lost, 100u);
  EXPECT_FALSE(s.writing);
  rec.close();
  rec.wait();
}

TEST(LiveRecording, AFailureStatusEndsUpInTheStatistics) {
  auto seen = std::make_shared<Seen>();
  LiveRecording rec(factoryFor(seen), kRate, 0.0);
  rec.offer(batch(0, 10));
  rec.setFailureStatus(HALVIK_DAQ_ERROR_BUSY);
  rec.close();
  rec.offer(batch(10, 10));  // after the close: not part of the recording
  rec.wait();
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->raw.size(), 10u);
  EXPECT_EQ(seen->stats.failureStatus, HALVIK_DAQ_ERROR_BUSY);
  EXPECT_EQ(seen->stats.samplesReceived, 10u);
}

}  // namespace
}  // namespace cli
