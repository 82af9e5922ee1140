// The in-process transport: the driver's byte channel with the emulator behind it.
#include <gtest/gtest.h>

#include <thread>

#include "host.h"
#include "vx3600/emulator/emulated_transport.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu {
namespace {

using std::chrono::milliseconds;

// Each test builds its own emulator, so fault switches and clock time never carry over between
// tests.
std::shared_ptr<Emulator> quietEmulator() { return std::make_shared<Emulator>(testing::Host::quietConfig()); }

// Writes a request block without reading anything back; the reply stays queued until a later
// readFrames or transport.read().
void send(Transport& transport, std::uint8_t opcode, std::uint16_t sequence, std::uint32_t p1 = 0) {
  const RequestBlock block = command(opcode, sequence, p1);
  transport.write(block);
}

// Reads until `count` frames arrived or a generous real-time deadline passed.
std::vector<Frame> readFrames(Transport& transport, std::size_t count) {
  // One decoder lives for the whole loop because a frame can arrive split across reads, and the
  // decoder keeps the partial bytes between feed calls.
  FrameDecoder decoder;
  std::vector<Frame> frames;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // When fewer frames exist than asked for, the loop runs out its deadline and returns a short
  // vector, so a missing frame fails an assertion instead of hanging the test.
  while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (Frame& f : decoder.feed(transport.read())) frames.push_back(std::move(f));
  }
  return frames;
}

TEST(EmulatedTransport, RepliesArriveAtOnceInManualMode) {
  auto emulator = quietEmulator();
  EmulatedTransport transport(emulator);
  send(transport, kOpReadVersion, 1);
  const auto frames = readFrames(transport, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(decodeVersion(frames[0]).model, "VX3600");
  EXPECT_TRUE(transport.read().empty());
  // In manual mode the reply is produced when the request is written, and neither writing nor
  // reading moves the emulator's clock.
  EXPECT_EQ(emulator->now(), Microseconds(0));  // reading did not move the clock
}

TEST(EmulatedTransport, ManualClockStreamsOnlyWhenAdvanced) {
  auto emulator = quietEmulator();
  EmulatedTransport transport(emulator);
  // 1200000 mHz is 1200 Hz. With 15 points a frame, 125 ms later gives 150 samples, which is 10
  // frames; the two acknowledgements are read off first.
  send(transport, kOpSetSampleRate, 1, 1200000);
  send(transport, kOpStartAcquisition, 2);
  EXPECT_EQ(readFrames(transport, 2).size(), 2u);
  EXPECT_TRUE(transport.read().empty());
  emulator->advance(milliseconds(125));
  const auto frames = readFrames(transport, 10);
  ASSERT_EQ(frames.size(), 10u);
  for (const Frame& f : frames) EXPECT_EQ(f.bytes[0], kKindElectricalSamples);
}

TEST(EmulatedTransport, ReadsAreBoundedAndSplitFramesReassemble) {
  auto emulator = quietEmulator();
  TransportOptions options;
  // Each read returns at most 7 bytes, so the version frame arrives in pieces. The loop keeps
  // feeding the same decoder until it reassembles one frame of kVersionLength bytes.
  options.maxReadBytes = 7;
  EmulatedTransport transport(emulator, options);
  send(transport, kOpReadVersion, 1);
  const std::vector<std::uint8_t> first = transport.read();
  EXPECT_EQ(first.size(), 7u);
  FrameDecoder decoder;
  std::vector<Frame> frames = decoder.feed(first);
  while (frames.empty()) frames = decoder.feed(transport.read());
  EXPECT_EQ(frames[0].bytes.size(), kVersionLength);
}

TEST(EmulatedTransport, AdvancePerReadMovesTimeWithEachPoll) {
  auto emulator = quietEmulator();
  TransportOptions options;
  // Every read moves the clock by 20 ms, which at 50 Hz is one frame per poll. A zero
  // emptyReadWait keeps an empty read from waiting in real time.
  options.advancePerRead = milliseconds(20);
  options.emptyReadWait = milliseconds(0);
  EmulatedTransport transport(emulator, options);
  send(transport, kOpSetSampleRate, 1, 50000);  // 50 Hz: one frame per 20 ms
  send(transport, kOpStartAcquisition, 2);
  const auto frames = readFrames(transport, 12);
  ASSERT_EQ(frames.size(), 12u);
  SequenceTracker tracker;
  // Frames 0 and 1 are the acknowledgements of the two requests, so sequence checks start at index
  // 2. Each sample frame after the first must follow its predecessor with nothing lost.
  for (std::size_t i = 2; i < frames.size(); ++i) {
    EXPECT_EQ(tracker.observe(decodeSamples(frames[i]).sequence), 0u);
  }
  // At least 10 sample frames at 20 ms of clock per poll means the emulator's time has passed 200
  // ms.
  EXPECT_GE(emulator->now(), milliseconds(200));
}

TEST(EmulatedTransport, RealTimeModeFollowsTheSteadyClock) {
  auto emulator = quietEmulator();
  TransportOptions options;
  options.clock = ClockMode::RealTime;
  EmulatedTransport transport(emulator, options);
  send(transport, kOpSetSampleRate, 1, 1200000);
  send(transport, kOpStartAcquisition, 2);
  // 1200 Hz with 15 points a frame: 80 frames a second arrive without any advance(). A read
  // that comes late on a busy machine brings more frames at once, never fewer.
  const auto frames = readFrames(transport, 22);
  // GE rather than EQ because a late read may bring more than the 22 frames asked for.
  ASSERT_GE(frames.size(), 22u);
  EXPECT_GT(emulator->now(), Microseconds(0));
}

TEST(EmulatedTransport, AVanishedInstrumentFailsReadsAndWrites) {
  auto emulator = quietEmulator();
  EmulatedTransport transport(emulator);
  // After disconnect both write and read throw. After reconnect the same transport object works
  // again, shown by a status reply to a fresh request.
  emulator->disconnect();
  const RequestBlock block = command(kOpReadStatus, 1);
  EXPECT_THROW(transport.write(block), std::runtime_error);
  EXPECT_THROW(transport.read(), std::runtime_error);
  emulator->reconnect();
  send(transport, kOpReadStatus, 2);
  EXPECT_EQ(readFrames(transport, 1).size(), 1u);
}

TEST(EmulatedTransport, RejectsAMissingEmulator) {
  // The constructor needs an emulator and throws invalid_argument for a null one.
  EXPECT_THROW(EmulatedTransport(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace halvik::vx3600::emu
