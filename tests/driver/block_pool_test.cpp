/*
 * Checks BlockPool, which hands out SampleBlocks through shared_ptr and takes each one back for
 * reuse only once its last reference is gone. A reused block comes back with every field at its
 * default but keeping the string and vector capacity it had, so refilling it does not allocate. A
 * block still held anywhere, even through a const copy, is never handed out again. The pool keeps
 * at most its capacity of blocks and gives unpooled fresh ones beyond it. Fields are cleared when
 * a block is taken again rather than when it is released, which shows through the companion
 * pointer.
 */
#include "vx3600/driver/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace halvik::vx3600 {
namespace {

// Longer than any short-string buffer, so that keeping its capacity is what avoids allocating.
const std::string kChannel = "vx3600/usb-0483-7e31-VX3600-00A1/ch1";

// Sets every field away from its default, so the reuse test can see each one cleared; the 15
// samples give the vector capacity that must survive.
void fill(SampleBlock& b, std::uint64_t firstIndex) {
  b.channelId = kChannel;
  b.firstIndex = firstIndex;
  b.sampleRate = SampleRate{38400, 1};
  b.status = 3;
  b.samples = std::vector<std::int32_t>(15, static_cast<std::int32_t>(firstIndex));
  b.timeAnchor = 1.5;
  b.deviceTimeMs = 40;
  b.samplePeriod = 1.0 / 38400.0;
  b.companion = std::make_shared<const SampleBlock>();
}

TEST(BlockPool, ReleasedBlockComesBackWithDefaultFieldsAndItsCapacity) {
  BlockPool pool;
  std::shared_ptr<SampleBlock> block = pool.take();
  fill(*block, 7);
  // The address and the string capacity are recorded before the release, to prove the same object
  // and the same buffer come back.
  const SampleBlock* const address = block.get();
  const std::size_t textCapacity = block->channelId.capacity();
  // Dropping the only reference returns the block to the pool.
  block.reset();

  const std::shared_ptr<SampleBlock> again = pool.take();
  ASSERT_EQ(again.get(), address);
  EXPECT_TRUE(again->channelId.empty());
  EXPECT_EQ(again->channelId.capacity(), textCapacity);
  EXPECT_EQ(again->firstIndex, 0u);
  EXPECT_EQ(again->sampleRate, SampleRate{});
  EXPECT_EQ(again->status, 0u);
  const auto* codes = std::get_if<std::vector<std::int32_t>>(&again->samples);
  ASSERT_NE(codes, nullptr);
  EXPECT_TRUE(codes->empty());
  // At least 15, because the vector keeps the slots it held before it was cleared.
  EXPECT_GE(codes->capacity(), 15u);
  EXPECT_FALSE(again->timeAnchor);
  EXPECT_FALSE(again->deviceTimeMs);
  EXPECT_FALSE(again->samplePeriod);
  EXPECT_FALSE(again->companion);
}

TEST(BlockPool, BlockStillHeldIsNeverHandedOutAgain) {
  BlockPool pool;
  std::shared_ptr<SampleBlock> first = pool.take();
  fill(*first, 1);
  // This const copy keeps the block in use, so the pool must treat it as taken even after first is
  // reset.
  const std::shared_ptr<const SampleBlock> holder = first;  // a reader still has it
  first.reset();

  std::shared_ptr<SampleBlock> second = pool.take();
  EXPECT_NE(second.get(), holder.get());
  fill(*second, 2);
  // The held block still shows index 1 and its samples after second is filled with 2, so the two
  // never share storage.
  EXPECT_EQ(holder->firstIndex, 1u);
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(holder->samples), std::vector<std::int32_t>(15, 1));
  EXPECT_TRUE(holder->companion);
}

TEST(BlockPool, BeyondItsCapacityHandsOutFreshBlocksAndKeepsOnlyItsOwn) {
  // With capacity 2, the third take finds both pooled blocks in use and gets one the pool does not
  // keep, so size() stays 2.
  BlockPool pool(2);
  std::vector<std::shared_ptr<SampleBlock>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.take());
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_NE(held[2].get(), held[0].get());
  EXPECT_NE(held[2].get(), held[1].get());
  const SampleBlock* const pooled[] = {held[0].get(), held[1].get()};
  // Releasing all three returns only the two pooled blocks; the third is simply freed.
  held.clear();

  const auto a = pool.take();
  const auto b = pool.take();
  EXPECT_NE(a.get(), b.get());
  // Both takes come from the pooled pair, in either order.
  for (const SampleBlock* p : {a.get(), b.get()}) EXPECT_TRUE(p == pooled[0] || p == pooled[1]);
}

TEST(BlockPool, ReusingACodeBlockLetsGoOfItsCompanion) {
  BlockPool codes;
  BlockPool voltages;
  std::shared_ptr<SampleBlock> code = codes.take();
  std::shared_ptr<SampleBlock> voltage = voltages.take();
  code->companion = voltage;
  const SampleBlock* const voltageAddress = voltage.get();
  code.reset();
  voltage.reset();

  // The old code block still points at its voltage block until the code block is reused.
  EXPECT_NE(voltages.take().get(), voltageAddress);
  // Taking the code block again clears it and drops its companion pointer, the last reference to
  // the voltage block, which is what lets the voltage pool hand that block out.
  const auto reused = codes.take();
  EXPECT_FALSE(reused->companion);
  EXPECT_EQ(voltages.take().get(), voltageAddress);
}

TEST(BlockPool, BlockLetGoOnAnotherThreadIsRefilledOnlyAfterItsLastRead) {
  // A pool of one, so the loop can get this address back only after the other thread lets go of
  // it.
  BlockPool pool(1);
  std::shared_ptr<SampleBlock> block = pool.take();
  fill(*block, 5);
  const SampleBlock* const address = block.get();
  std::atomic<std::int64_t> seen{0};
  // The thread takes over the only reference; the main thread keeps just the raw address for
  // comparison.
  std::thread holder([held = std::shared_ptr<const SampleBlock>(std::move(block)), &seen]() mutable {
    std::int64_t sum = 0;
    for (const std::int32_t code : std::get<std::vector<std::int32_t>>(held->samples)) sum += code;
    seen = sum;
    held.reset();
  });
  // The thread sanitizer build checks that the refill below is ordered after the holder's reads.
  std::shared_ptr<SampleBlock> again;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 s; while the holder still reads, each take returns a fresh block that is
  // dropped at the next assignment.
  while (std::chrono::steady_clock::now() < deadline) {
    again = pool.take();
    if (again.get() == address) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(again.get(), address);
  // Overwriting with 9 must not reach the holder's sum: 15 samples of 5 give 75.
  fill(*again, 9);
  holder.join();
  EXPECT_EQ(seen.load(), 15 * 5);
}

}  // namespace
}  // namespace halvik::vx3600
