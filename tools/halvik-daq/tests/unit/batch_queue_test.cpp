/*
 * Tests BatchQueue's contract. Capacity is counted in samples, with per-instrument backlogs, and
 * pops come out first in, first out, timing out at a deadline. Close refuses new pushes yet lets
 * queued batches drain. A blocking push is released either by room or by close. The blocking cases
 * run push on a std::async thread and use short waits to show it is still held.
 */
#include "batch_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace cli {
namespace {

using namespace std::chrono_literals;

// Only the times are filled, counting up from firstTime, so the batches can be told apart in pop
// order.
SampleBatch batchOf(std::size_t instrument, std::size_t n, double firstTime = 0.0) {
  SampleBatch b;
  b.instrument = instrument;
  b.resize(n);
  for (std::size_t i = 0; i < n; ++i) b.times[i] = firstTime + static_cast<double>(i);
  return b;
}

// A 10 ms deadline keeps a pop on an empty queue from stalling the test.
BatchQueue::Clock::time_point soon() { return BatchQueue::Clock::now() + 10ms; }

TEST(BatchQueue, RefusesWhatWouldPassTheCapacityButTakesAnyBatchWhenEmpty) {
  BatchQueue q(100, 2);
  EXPECT_TRUE(q.tryPush(batchOf(0, 60)));
  EXPECT_TRUE(q.tryPush(batchOf(1, 40)));
  // One more sample would make 101 of 100, so it is refused.
  EXPECT_FALSE(q.tryPush(batchOf(0, 1)));
  EXPECT_EQ(q.backlog(), 100u);
  EXPECT_EQ(q.backlog(0), 60u);
  EXPECT_EQ(q.backlog(1), 40u);

  ASSERT_TRUE(q.pop(soon()));
  ASSERT_TRUE(q.pop(soon()));
  EXPECT_EQ(q.backlog(), 0u);
  // A batch bigger than the whole queue still goes through an empty queue, or it never could.
  EXPECT_TRUE(q.tryPush(batchOf(0, 250)));
  // After the 250-sample batch, the backlog is over capacity, so even one sample is refused.
  EXPECT_FALSE(q.tryPush(batchOf(1, 1)));
}

TEST(BatchQueue, HandsBatchesOutInOrderAndTimesOutWhenEmpty) {
  BatchQueue q(1000, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.tryPush(batchOf(0, 5, i * 10.0)));
  for (int i = 0; i < 3; ++i) {
    const auto b = q.pop(soon());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->times.front(), i * 10.0);
  }
  EXPECT_FALSE(q.pop(soon()));
  // The queue is empty but not closed, so it is not drained.
  EXPECT_FALSE(q.drained());
}

TEST(BatchQueue, ClosingRefusesPushesAndLetsTheRestDrain) {
  BatchQueue q(1000, 1);
  ASSERT_TRUE(q.tryPush(batchOf(0, 5)));
  q.close();
  EXPECT_FALSE(q.tryPush(batchOf(0, 5)));
  EXPECT_FALSE(q.push(batchOf(0, 5)));
  EXPECT_FALSE(q.drained());
  EXPECT_TRUE(q.pop(soon()));
  EXPECT_TRUE(q.drained());
  // Closed and empty: no wait at all.
  const auto before = BatchQueue::Clock::now();
  EXPECT_FALSE(q.pop(before + 10s));
  EXPECT_LT(BatchQueue::Clock::now() - before, 5s);
}

TEST(BatchQueue, AWaitingPushGoesInOnceThereIsRoom) {
  BatchQueue q(10, 1);
  ASSERT_TRUE(q.tryPush(batchOf(0, 10)));
  auto pushed = std::async(std::launch::async, [&] { return q.push(batchOf(0, 5, 100.0)); });
  // The queue holds 10 of 10 samples, so the push must still be waiting after 50 ms.
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(q.pop(soon()));
  // Popping the full batch makes room for the 5; 30 s only bounds a hung test.
  ASSERT_EQ(pushed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  const auto b = q.pop(soon());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->times.front(), 100.0);
}

TEST(BatchQueue, ClosingReleasesAWaitingPush) {
  BatchQueue q(10, 1);
  ASSERT_TRUE(q.tryPush(batchOf(0, 10)));
  auto pushed = std::async(std::launch::async, [&] { return q.push(batchOf(0, 5)); });
  q.close();
  ASSERT_EQ(pushed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(pushed.get());
}

}  // namespace
}  // namespace cli
