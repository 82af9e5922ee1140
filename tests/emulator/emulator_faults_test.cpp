// Each fault switch, seen through the host's decoders.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "host.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu::testing {
namespace {

using std::chrono::milliseconds;

// Test fixture with one host and one SequenceTracker that persist through a test. Frames observed
// before a fault set the tracker's expected sequence, so the results after the fault show only
// what the fault did.
class EmulatorFaults : public ::testing::Test {
 protected:
  // Each step must be acknowledged as accepted before the next is sent: rate first, then
  // excitation on, then start.
  void startStreaming(std::uint32_t rateMillihertz) {
    host.accepted(kOpSetSampleRate, rateMillihertz);
    host.accepted(kOpSetExcitation, 1);
    host.accepted(kOpStartAcquisition);
  }

  // Takes every frame waiting in the host and decodes each one as a sample frame, in arrival
  // order.
  std::vector<SampleFrame> frames() {
    std::vector<SampleFrame> out;
    for (const Frame& f : host.drain()) out.push_back(decodeSamples(f));
    return out;
  }

  // The sequence numbers as the tracker sees them: lost counts, or -1 where it refuses a frame.
  std::vector<long> observed(const std::vector<SampleFrame>& list) {
    std::vector<long> out;
    for (const SampleFrame& f : list) {
      try {
        // observe returns how many frames were lost since the last one. A runtime_error for a
        // frame the tracker will not accept becomes -1, so a whole run compares as one vector.
        out.push_back(tracker.observe(f.sequence));
      } catch (const std::runtime_error&) {
        out.push_back(-1);
      }
    }
    return out;
  }

  Host host;
  SequenceTracker tracker;
};

TEST_F(EmulatorFaults, RefusalUsesTheGivenCodeAndCanBeLimited) {
  // With limit 2, the next two set-rate requests are refused with code 0x42, and the third is
  // accepted normally.
  host.emulator->refuseOpcode(kOpSetSampleRate, 0x42, 2);
  EXPECT_EQ(host.refused(kOpSetSampleRate, 2500), 0x42);
  EXPECT_EQ(host.refused(kOpSetSampleRate, 2500), 0x42);
  // The status still reports 4800000 mHz after the two refusals, so a refused request changes no
  // state.
  EXPECT_EQ(decodeStatus(host.reply(kOpReadStatus)).rateMillihertz, 4800000u);  // refusal changed nothing
  host.accepted(kOpSetSampleRate, 2500);

  host.emulator->refuseOpcode(kOpReadVersion, 9);  // a data request is refused with an acknowledgement
  EXPECT_EQ(host.refused(kOpReadVersion), 9);
  EXPECT_EQ(host.refused(kOpReadVersion), 9);
  // With no limit given, version requests stay refused until refuseOpcode is called again with
  // code 0, which ends the refusal.
  host.emulator->refuseOpcode(kOpReadVersion, 0);
  EXPECT_NO_THROW(decodeVersion(host.reply(kOpReadVersion)));
}

TEST_F(EmulatorFaults, IgnoredOpcodeIsNeverAnsweredNorCarriedOut) {
  host.emulator->ignoreOpcode(kOpSetExcitation);
  // An ignored request produces no reply at all, and its effect is not applied: the status still
  // shows excitation off. Passing false restores normal handling.
  EXPECT_TRUE(host.exchange(kOpSetExcitation, 1).empty());
  EXPECT_FALSE(decodeStatus(host.reply(kOpReadStatus)).excitationOn);
  host.emulator->ignoreOpcode(kOpSetExcitation, false);
  host.accepted(kOpSetExcitation, 1);
  EXPECT_TRUE(decodeStatus(host.reply(kOpReadStatus)).excitationOn);
}

struct FrameFaultCase {
  FrameFault fault;
  // Results from the first frame after the fault on; seen is cut to this length, so later frames
  // are not compared.
  std::vector<long> expected;  // tracker results for the first frames
};

class EmulatorFrameFaults : public EmulatorFaults, public ::testing::WithParamInterface<FrameFaultCase> {};

TEST_P(EmulatorFrameFaults, TheTrackerSeesTheFault) {
  startStreaming(1200000);
  // At 1200 Hz and 15 points a frame, a frame spans 12.5 ms. 53334 µs covers frames ending at
  // 12.5, 25, 37.5 and 50 ms, and 63 ms more reaches 116.3 ms, which adds the five ending at 62.5
  // to 112.5 ms.
  host.emulator->advance(Microseconds(53334));  // four frames of 15 points at 1200 Hz
  const auto before = frames();
  ASSERT_EQ(before.size(), 4u);
  // Observing the first four frames only primes the tracker with their sequences; the results are
  // thrown away.
  observed(before);
  host.emulator->injectFrameFault(GetParam().fault);
  host.emulator->advance(milliseconds(63));  // five more
  std::vector<long> seen = observed(frames());
  seen.resize(GetParam().expected.size());
  EXPECT_EQ(seen, GetParam().expected);
}

// A count of 0 with spacing 10 drops every tenth frame without end, so the third field spaces the
// hits. {Drop,1,2} delivers one frame, drops the next, and the frame after reports 1 lost. A
// Reorder delivers the later frame first (1 lost), then the held one, which the tracker refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorFrameFaults,
    ::testing::Values(FrameFaultCase{{FrameFaultKind::Drop, 1, 0}, {1, 0, 0, 0}},
                      FrameFaultCase{{FrameFaultKind::Drop, 2, 0}, {2, 0, 0}},
                      FrameFaultCase{{FrameFaultKind::Duplicate, 1, 0}, {0, -1, 0, 0}},
                      FrameFaultCase{{FrameFaultKind::Reorder, 1, 0}, {1, -1, 0, 0}},
                      FrameFaultCase{{FrameFaultKind::Drop, 1, 2}, {0, 1, 0, 0}}));

TEST_F(EmulatorFaults, PeriodicDropsHitEveryNthFrameWithoutEnd) {
  // 38400000 mHz is 38400 Hz, which in one second gives 2560 frames of 15 points. Dropping every
  // tenth loses 256 of them, and the emulator's framesLost counts the same 256.
  startStreaming(38400000);
  host.emulator->injectFrameFault(FrameFault{FrameFaultKind::Drop, 0, 10});
  host.emulator->advance(milliseconds(1000));  // 2560 frames produced
  const auto list = frames();
  EXPECT_EQ(list.size(), 2560u - 256u);
  EXPECT_EQ(host.emulator->snapshot().framesLost, 256u);
}

TEST(EmulatorStreamFaults, UnknownKindIsSeenBeforeTheNextReply) {
  Host host;
  // An unknown-kind frame queued ahead of the status reply breaks alignment on the first read. The
  // inner catch checks the message, then rethrows so EXPECT_THROW still sees the exception type.
  host.emulator->sendUnknownKind(0x8C);
  host.emulator->hostWrite(command(kOpReadStatus, 1));
  FrameDecoder decoder;
  EXPECT_THROW(
      {
        try {
          decoder.feed(host.emulator->hostRead());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Unknown VX3600 frame; stream alignment lost");
          throw;
        }
      },
      std::runtime_error);
}

TEST(EmulatorStreamFaults, CorruptionHitsTheNextFrameOfItsKindOnce) {
  Host host;
  // The corruption is armed for electrical bank frames only. The status reply in between passes
  // untouched, the first bank reply fails to decode, and the second is clean because the
  // corruption is used up.
  host.emulator->corruptNextFrame(kKindElectricalBank, 30, 0x01);
  EXPECT_NO_THROW(decodeStatus(host.reply(kOpReadStatus)));  // another kind passes untouched
  EXPECT_THROW(decodeElectricalBank(host.reply(kOpReadElectricalBank, 0)), std::runtime_error);
  EXPECT_NO_THROW(decodeElectricalBank(host.reply(kOpReadElectricalBank, 0)));

  // With no kind given, the next frame of any kind is hit. Here that is the status reply, whose
  // byte 2 now reads as acquiring although nothing was started.
  host.emulator->corruptNextFrame(std::nullopt, 2, 0x01);
  const Frame status = host.reply(kOpReadStatus);
  EXPECT_TRUE(decodeStatus(status).acquiring);  // byte 2 flipped
}

TEST_F(EmulatorFaults, StallPausesTheConverterThenResumesWithoutGaps) {
  // 10000 mHz is 10 Hz with one point per frame, so a frame comes every 100 ms, and by 1000 ms
  // there are ten.
  startStreaming(10000);  // 10 Hz, one point per frame
  host.emulator->advanceTo(milliseconds(1000));
  auto list = frames();
  ASSERT_EQ(list.size(), 10u);
  observed(list);
  // A 3000 ms stall from 1000 ms lasts until 4000 ms, so nothing arrives by 3990. From 4000 to
  // 4500 the frames stamped 4100 to 4500 arrive, five of them, with sequences continuing without a
  // gap.
  host.emulator->stallStreaming(milliseconds(3000));
  host.emulator->advanceTo(milliseconds(3990));
  EXPECT_TRUE(frames().empty());
  host.emulator->advanceTo(milliseconds(4500));
  list = frames();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(observed(list), (std::vector<long>{0, 0, 0, 0, 0}));
  EXPECT_EQ(list[0].deviceTimeMs, 4100u);  // device time runs on through the stall
}

struct StallRestartCase {
  const char* name;
  // firstFrameAtMs is the restart time, or 7000 when the restart falls inside the stall, as in
  // DuringTheStall.
  int stopAtMs;        // during the stall, which runs from 1 s to 7 s
  int restartAtMs;
  int firstFrameAtMs;  // the device time the new acquisition begins with
};

void PrintTo(const StallRestartCase& c, std::ostream* os) { *os << c.name; }

class EmulatorStallRestart : public EmulatorFaults, public ::testing::WithParamInterface<StallRestartCase> {};

// A stall belongs to the stream it stalled: a new acquisition begins with sample 0, a fresh
// frame sequence and its own device time, and delivers the rate, not a catch-up burst.
TEST_P(EmulatorStallRestart, ANewAcquisitionStartsFresh) {
  const StallRestartCase& c = GetParam();
  // 38400 Hz with a 6000 ms stall that begins at 1000 ms, so the stall ends at 7000 ms.
  startStreaming(38400000);
  host.emulator->advanceTo(milliseconds(1000));
  host.emulator->stallStreaming(milliseconds(6000));
  host.emulator->advanceTo(milliseconds(c.stopAtMs));
  // Both drains discard whatever the old run left queued, so frames() below sees only the new
  // acquisition.
  host.drain();
  host.accepted(kOpStopAcquisition);
  host.emulator->advanceTo(milliseconds(c.restartAtMs));
  host.drain();
  host.accepted(kOpSetExcitation, 1);
  host.accepted(kOpStartAcquisition);

  std::map<std::uint32_t, std::uint64_t> perSecond;  // samples by whole device second of the new run
  std::uint64_t backDated = 0;  // samples stamped before the new run's start
  std::optional<SampleFrame> first;
  // Steps 1 ms at a time until three whole device seconds past the new run's expected first frame.
  for (int ms = c.restartAtMs + 1; ms <= c.firstFrameAtMs + 3000; ++ms) {
    host.emulator->advanceTo(milliseconds(ms));
    for (const SampleFrame& f : frames()) {
      if (!first) first = f;
      // A frame stamped before the new run's start would be a catch-up of stalled time; such
      // frames are counted apart and must total zero.
      if (f.deviceTimeMs < static_cast<std::uint32_t>(c.firstFrameAtMs)) {
        backDated += f.count;
      } else {
        perSecond[(f.deviceTimeMs - c.firstFrameAtMs) / 1000] += f.count;
      }
    }
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(backDated, 0u);
  EXPECT_EQ(first->deviceTimeMs, static_cast<std::uint32_t>(c.firstFrameAtMs));
  EXPECT_EQ(first->sequence, 0);
  EXPECT_EQ(first->auxWord, 0u);  // the first sample index of the frame
  // Exactly 38400 samples in each of the three seconds means the new run delivers its rate and no
  // burst.
  EXPECT_EQ(perSecond, (std::map<std::uint32_t, std::uint64_t>{{0, 38400}, {1, 38400}, {2, 38400}}));
}

INSTANTIATE_TEST_SUITE_P(Table, EmulatorStallRestart,
                         ::testing::Values(StallRestartCase{"AfterTheStall", 3000, 8000, 8000},
                                           StallRestartCase{"DuringTheStall", 3000, 5000, 7000},
                                           StallRestartCase{"StoppedAfterItsEnd", 7500, 8000, 8000}),
                         [](const ::testing::TestParamInfo<StallRestartCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(EmulatorFaults, ClockRepeatArmedWhileIdleHitsTheSecondFrameOfTheNextRun) {
  // Armed while idle, the repeat waits for the next run: frame 1 is stamped 100, frame 2 repeats
  // 100 instead of 200, and frame 3 is back on time at 300.
  host.emulator->repeatDeviceClock();
  startStreaming(10000);
  host.emulator->advanceTo(milliseconds(300));
  const auto list = frames();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].deviceTimeMs, 100u);
  EXPECT_EQ(list[1].deviceTimeMs, 100u);  // repeated
  EXPECT_EQ(list[2].deviceTimeMs, 300u);
}

TEST_F(EmulatorFaults, AFrameHeldForReorderingIsLostAtStopNotSentLater) {
  startStreaming(10000);
  host.emulator->advanceTo(milliseconds(200));
  ASSERT_EQ(frames().size(), 2u);
  host.emulator->injectFrameFault(FrameFault{FrameFaultKind::Reorder, 1, 0});
  // Reorder with count 1 holds the frame due at 300 ms until the next one, but no next frame comes
  // before the stop. The stop drops the held frame and counts it lost, and the new run starts
  // again at sequence 0 and sample index 0.
  host.emulator->advanceTo(milliseconds(300));  // the third frame is held back
  EXPECT_TRUE(frames().empty());
  host.accepted(kOpStopAcquisition);
  EXPECT_EQ(host.emulator->snapshot().framesLost, 1u);
  host.accepted(kOpStartAcquisition);
  host.emulator->advanceTo(milliseconds(500));
  const auto list = frames();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].sequence, 0);
  EXPECT_EQ(list[0].auxWord, 0u);
  EXPECT_EQ(list[1].sequence, 1);
}

TEST_F(EmulatorFaults, DeviceClockRepeatsOrGoesBackOnce) {
  startStreaming(10000);
  host.emulator->advanceTo(milliseconds(300));
  auto list = frames();
  ASSERT_EQ(list.size(), 3u);
  // Repeat once: the frame due at 400 ms is stamped 300, the previous frame's time, and the one
  // after it is back on time at 500.
  host.emulator->repeatDeviceClock();
  host.emulator->advanceTo(milliseconds(500));
  list = frames();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].deviceTimeMs, 300u);  // the previous frame's time again
  EXPECT_EQ(list[1].deviceTimeMs, 500u);

  // The jump moves the device clock back 250 ms once. The cast to int32 makes the unsigned
  // difference from 500 negative instead of wrapping, and the following frame is still 100 ms
  // after it.
  host.emulator->jumpDeviceClockBack(250);
  host.emulator->advanceTo(milliseconds(700));
  list = frames();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(static_cast<std::int32_t>(list[0].deviceTimeMs - 500u), 0);
  EXPECT_EQ(list[1].deviceTimeMs - list[0].deviceTimeMs, 100u);
}

TEST_F(EmulatorFaults, DisappearingLosesEverythingButStoredDataAndComesBackPowerCycled) {
  // The stored sensor range of 5000 must survive the disappearance. While the instrument is gone,
  // output is discarded and advancing time queues nothing, and it returns stopped with excitation
  // off.
  host.accepted(kOpStoreSensorRange, 5000);
  startStreaming(1200000);
  host.emulator->advance(milliseconds(10));
  host.emulator->disconnect();
  EXPECT_FALSE(host.emulator->connected());
  EXPECT_EQ(host.emulator->pendingOutput(), 0u);
  EXPECT_TRUE(host.exchange(kOpReadStatus).empty());
  host.emulator->advance(milliseconds(10));
  EXPECT_EQ(host.emulator->pendingOutput(), 0u);
  host.emulator->reconnect();
  const DeviceStatus s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_FALSE(s.acquiring);
  EXPECT_FALSE(s.excitationOn);
  EXPECT_EQ(decodeSensor(host.reply(kOpReadSensor)).rangeE3, 5000u);
}

TEST_F(EmulatorFaults, WrongIdentityReplacesModelAndVendor) {
  host.emulator->setWrongIdentity(std::pair<std::string, std::string>{"VX3600", "ACME"});
  Version v = decodeVersion(host.reply(kOpReadVersion));
  EXPECT_EQ(v.model, "VX3600");
  EXPECT_EQ(v.vendor, "ACME");
  // clearFaults removes the identity fault, so the real vendor is reported again.
  host.emulator->clearFaults();
  EXPECT_EQ(decodeVersion(host.reply(kOpReadVersion)).vendor, "HALVIK");
}

TEST_F(EmulatorFaults, PortableCommitPendingThenCompletesOrFails) {
  PortableImage image{};
  image[0] = 1;
  // Begins a record of one image with its CRC, sends 36 steps of 8 bytes each as two 32-bit words
  // (bytes 8i to 8i+7), then commits.
  const auto write = [&] {
    host.accepted(kOpBeginPortable, 1, portableCrc(image));
    for (std::uint32_t i = 0; i < 36; ++i) {
      host.accepted(kOpPortableWords, i, readU32(image, 8 * i), readU32(image, 8 * i + 4));
    }
    host.accepted(kOpCommitPortable);
  };
  const auto page0 = [&] { return host.reply(kOpReadPortablePage, 0).bytes; };

  // While the fault is Pending, page 0 shows the commit pending and no record present. Setting the
  // fault back to None lets the same commit complete on the next read.
  host.emulator->setPortableCommitFault(PortableCommitFault::Pending);
  write();
  auto bytes = page0();
  EXPECT_EQ(bytes[kPortablePageCommitOffset], kPortableCommitPending);
  EXPECT_EQ(bytes[kPortablePagePresentOffset], 0);
  host.emulator->setPortableCommitFault(PortableCommitFault::None);
  bytes = page0();
  EXPECT_EQ(bytes[kPortablePageCommitOffset], kPortableCommitDone);
  EXPECT_EQ(bytes[kPortablePagePresentOffset], 1);
  const std::uint32_t sequence = readU32(bytes, kPortablePageSequenceOffset);

  // The failed commit keeps the previous record's sequence number and data. Byte 1 was written as
  // 7 but still reads 0.
  host.emulator->setPortableCommitFault(PortableCommitFault::Failed);
  image[1] = 7;
  write();
  bytes = page0();
  EXPECT_EQ(bytes[kPortablePageCommitOffset], kPortableCommitFailed);
  EXPECT_EQ(readU32(bytes, kPortablePageSequenceOffset), sequence);
  EXPECT_EQ(bytes[kPortablePageDataOffset + 1], 0);  // the old record stays
}

TEST_F(EmulatorFaults, ElectricalCommitCanHangOrKeepItsSequence) {
  const auto banks = host.emulator->snapshot().electricalBanks;
  // Rewrites the current banks unchanged. The header's first word packs the point count above bit
  // 8 and the bank index in the low byte, and each point packs the bank above bit 8 and the point
  // index below.
  const auto writeSame = [&] {
    host.accepted(kOpBeginElectricalTable, 1);
    for (std::uint32_t b = 0; b < 2; ++b) {
      const auto n = static_cast<std::uint32_t>(banks[b].points.size());
      host.accepted(kOpElectricalBankHeader, (n << 8) | b, banks[b].rateMillihertz, banks[b].conditionWord);
      for (std::uint32_t j = 0; j < n; ++j) {
        host.accepted(kOpElectricalBankPoint, (b << 8) | j, static_cast<std::uint32_t>(banks[b].points[j].first),
                      static_cast<std::uint32_t>(banks[b].points[j].second));
      }
    }
    host.accepted(kOpCommitElectricalTable);
  };
  // With NeverCompletes, bank 0 reads variant 1 on every one of 20 reads, and a new table cannot
  // begin while the commit hangs: the begin request is refused as busy.
  host.emulator->setElectricalCommitFault(ElectricalCommitFault::NeverCompletes);
  writeSame();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(decodeElectricalBank(host.reply(kOpReadElectricalBank, 0)).variant, 1);
  EXPECT_EQ(host.refused(kOpBeginElectricalTable, 1), kErrBusy);

  // Switching to KeepsSequence lets the hanging commit finish within a few reads. Bank 0 then
  // reads variant 2 but keeps its old tableSequence.
  host.emulator->setElectricalCommitFault(ElectricalCommitFault::KeepsSequence);
  for (int i = 0; i < 5; ++i) host.reply(kOpReadElectricalBank, 0);
  const ElectricalBank b0 = decodeElectricalBank(host.reply(kOpReadElectricalBank, 0));
  EXPECT_EQ(b0.variant, 2);
  EXPECT_EQ(b0.tableSequence, banks[0].tableSequence);
}

// A second thread keeps switching faults, refusals and load and taking snapshots while this thread
// writes requests, advances time and decodes. The decoder would throw on a misaligned stream, and
// at least one frame per iteration must arrive.
TEST(EmulatorConcurrency, FaultsCanBeSwitchedWhileTheHostTalksAndStreams) {
  Host host;
  host.accepted(kOpSetSampleRate, 38400000);
  host.accepted(kOpStartAcquisition);
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      host.emulator->injectFrameFault(FrameFault{FrameFaultKind::Duplicate, 1, 0});
      host.emulator->refuseOpcode(kOpReadSensor, 5, 1);
      host.emulator->setLoad(LoadSignal{static_cast<double>(i), 0, 0, {}, {}});
      (void)host.emulator->snapshot();
    }
  });
  FrameDecoder decoder;
  std::size_t frames = 0;
  for (int i = 0; i < 2000; ++i) {
    host.emulator->hostWrite(command(kOpReadSensor, static_cast<std::uint16_t>(i)));
    host.emulator->advance(Microseconds(100));
    frames += decoder.feed(host.emulator->hostRead()).size();  // the stream stays aligned
  }
  done = true;
  switcher.join();
  EXPECT_GE(frames, 2000u);
}

}  // namespace
}  // namespace halvik::vx3600::emu::testing
