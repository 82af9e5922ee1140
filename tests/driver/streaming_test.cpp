// Streaming: start, sample packets to timed blocks and companion runs, the packet checks,
// the stall watchdog and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <variant>

#include "core/electrical_reconstruction.h"
#include "driver_rig.h"

namespace driver_test {
namespace {

using halvik::SampleBlock;
using halvik::SampleBlockPtr;
using halvik::SampleRate;
using halvik::vx3600::DeviceStatus;
using halvik::vx3600::emu::SampleFrameContent;

// Checked against the bank and table the driver expects; withBank(1, kTable + 1) in
// PacketChecksBreakAcquisition shows that any other table sequence breaks acquisition.
constexpr std::uint32_t kTable = 7;  // the emulator's default electrical table sequence

// An electrical packet at a rate of 60 Hz or more, as the instrument frames it.
Bytes electricalPacket(std::uint16_t sequence, std::uint32_t deviceMs, std::vector<std::int32_t> codes,
                       std::uint16_t validMask = 0, std::vector<std::int32_t> companion = {}) {
  SampleFrameContent p;
  p.electrical = true;
  p.sequence = sequence;
  p.deviceTimeMs = deviceMs;
  p.codes = std::move(codes);
  // The companion vector must be as long as codes, because each sample position has one companion
  // slot.
  p.companion = companion.empty() ? std::vector<std::int32_t>(p.codes.size(), 0) : std::move(companion);
  p.validMask = validMask;
  // Bank 1 is the bank accepted at fast rates. The bank-0 packet at 4800 Hz in
  // PacketChecksBreakAcquisition is rejected.
  p.bank = 1;
  p.electricalSequence = kTable;
  return halvik::vx3600::emu::encodeSampleFrame(p);
}

// Builds a non-electrical frame with no companion, bank or table fields. Firmware that negotiated
// the electrical format rejects it, and older firmware uses it as its normal format.
Bytes plainPacket(std::uint16_t sequence, std::uint32_t deviceMs, std::vector<std::int32_t> codes) {
  SampleFrameContent p;
  p.sequence = sequence;
  p.deviceTimeMs = deviceMs;
  p.codes = std::move(codes);
  return halvik::vx3600::emu::encodeSampleFrame(p);
}

// Throws std::bad_variant_access if the block holds the other sample type. ADC blocks carry
// integer codes and voltage blocks carry doubles.
const std::vector<std::int32_t>& codesOf(const SampleBlock& b) { return std::get<std::vector<std::int32_t>>(b.samples); }
const std::vector<double>& voltsOf(const SampleBlock& b) { return std::get<std::vector<double>>(b.samples); }

// Keeps the original order and only the blocks of one channel, so companion voltage blocks are
// dropped from the result.
std::vector<SampleBlockPtr> adcBlocks(const std::vector<SampleBlockPtr>& blocks, const std::string& adcId) {
  std::vector<SampleBlockPtr> out;
  for (const auto& b : blocks) {
    if (b->channelId == adcId) out.push_back(b);
  }
  return out;
}

// Rates are passed in millihertz as a ratio over 1000. For example, 4800000 gives 4800 Hz, 1200000
// gives 1200 Hz and 10000 gives 10 Hz. Only the first channel is reconfigured, and its other
// settings are kept.
void configureRate(Rig& rig, std::uint64_t millihertz) {
  const auto adc = rig.source->channels()[0];
  halvik::InputSettings s = adc.settings;
  s.sampleRate = SampleRate{millihertz, 1000};
  rig.source->configure(adc.id, s);
}

// ------------------------------------------------------------------------------------ start

TEST(Start, PreparesSwitchesTheExcitationOnSettlesAndStarts) {
  Rig rig;
  rig.connect();
  // The mark lets sentSince return only the requests sent from this point on, so the connect
  // traffic is excluded.
  const std::size_t mark = rig.mark();
  rig.source->start();
  const auto sent = rig.sentSince(mark);
  // The order is checked strictly: 0x06 is the status query and 0x01 comes last. The 0x07 before
  // it is the request whose p1 of 1 switches the excitation on, as the snapshot below confirms.
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x06, 0x2F, 0x07, 0x01}));
  EXPECT_EQ(sent[1].p1, 1u);
  EXPECT_EQ(sent[2].p1, 1u);
  // This is a single 20 ms settling pause after switching the excitation on, recorded by the tap
  // instead of real sleeping.
  EXPECT_EQ(rig.tap->sleeps, std::vector<std::chrono::milliseconds>{20ms});
  const auto snap = rig.emulator->snapshot();
  EXPECT_TRUE(snap.acquiring);
  EXPECT_TRUE(snap.excitationOn);

  // A second start on a running source must throw before any request goes out. The count below
  // stays at the four requests of the first start.
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->start(); }, "VX3600 已在采集"));
  EXPECT_EQ(rig.sentSince(mark).size(), 4u);
}

TEST(Start, ExcitationAlreadyOnIsNeitherSwitchedNorWaitedFor) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // With the excitation already on in the emulator, the driver reads this from the status query,
  // so it skips both the switch request and the pause.
  config.excitationOn = true;
  Rig rig(config);
  rig.connect();
  const std::size_t mark = rig.mark();
  rig.source->start();
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x06, 0x2F, 0x01}));
  EXPECT_TRUE(rig.tap->sleeps.empty());
}

TEST(Start, OlderFirmwareSkipsThePrepareStep) {
  // Firmware 0.17.9 has no 0x2F step and no settling pause. The following test shows that the
  // refusal check still happens after 0x06.
  Rig rig(firmwareConfig(0, 17, 9));
  rig.connect();
  const std::size_t mark = rig.mark();
  rig.source->start();
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x06, 0x07, 0x01}));
  EXPECT_TRUE(rig.tap->sleeps.empty());  // no settling pause before 0.17.10
}

TEST(Start, InstrumentNotReadyOrBusyIsRefused) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "acquiring" : "ADC not ready");
    Rig rig;
    rig.connect();
    DeviceStatus s;
    // The two cases build the two refused states: adcReady false with acquiring false, or adcReady
    // and acquiring both true. Both must give the same error.
    s.adcReady = busy;  // busy: ready but acquiring; otherwise not ready
    s.acquiring = busy;
    s.gain = 32;
    s.ratiometric = true;
    s.rateMillihertz = 4800000;
    // Only the status query is answered with the crafted status. Every other request still goes to
    // the emulator.
    rig.tap->intercept = [s](const SentRequest& r) -> std::optional<Bytes> {
      if (r.opcode != 0x06) return std::nullopt;
      return halvik::vx3600::emu::encodeStatus(s);
    };
    const std::size_t mark = rig.mark();
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->start(); }, "ADC 未就绪或设备已被其他会话启动"));
    // The refusal happens after 0x06 and 0x2F, so neither the excitation nor acquisition is
    // touched.
    EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x06, 0x2F}));
    EXPECT_TRUE(rig.source->read().empty());  // still idle
  }
}

TEST(Start, FailedStartStopsAgainAndLeavesTheSourceIdle) {
  Rig rig;
  rig.connect();
  // The emulator refuses opcode 0x01 with error code 5, once. The message below names both
  // numbers.
  rig.emulator->refuseOpcode(0x01, 5, 1);
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->start(); }, "VX3600 拒绝命令 1，错误码 5"));
  // After the refused start, the driver sends a stop (0x02) and switches the excitation back off
  // (0x07). That is why the second start below is accepted rather than reported as already
  // acquiring.
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x06, 0x2F, 0x07, 0x01, 0x02, 0x07}));
  EXPECT_FALSE(rig.emulator->snapshot().excitationOn);
  EXPECT_NO_THROW(rig.source->start());  // idle again, so a new start is allowed
}

// ------------------------------------------------------------------------------------- read

TEST(Read, InstrumentPacketsBecomeContinuousTimedBlocksWithCompanions) {
  Rig rig;
  rig.connect();
  rig.source->start();
  const auto list = rig.source->channels();
  // This asks for 600 samples, which is 40 packets of 15 at 4800 Hz, so the ADC list below must
  // hold at least 40 blocks.
  const auto blocks = rig.readSamples(15 * 40);
  const auto adc = adcBlocks(blocks, list[0].id);
  ASSERT_GE(adc.size(), 40u);
  std::uint64_t expectedIndex = 0;
  double lastTime = -1.0;
  for (const auto& b : adc) {
    // firstIndex is a running sample counter: each block starts where the previous one ended, with
    // no gaps while no packet is lost.
    EXPECT_EQ(b->firstIndex, expectedIndex);
    expectedIndex += b->size();
    EXPECT_EQ(b->size(), 15u);
    EXPECT_EQ(b->sampleRate, (SampleRate{4800, 1}));
    EXPECT_EQ(b->status, 0u);
    // Fast-rate blocks carry a host-time anchor, a per-block sample period and the device time of
    // their packet. secondsAt uses the anchor and the period.
    ASSERT_TRUE(b->timeAnchor && b->samplePeriod && b->deviceTimeMs);
    // Samples never move backwards in time.
    EXPECT_GE(b->secondsAt(0), lastTime);
    lastTime = b->secondsAt(b->size() - 1);
    // The instrument supplied every value: one voltage block per packet, at the same positions.
    ASSERT_TRUE(b->companion);
    EXPECT_EQ(b->companion->channelId, list[1].id);
    EXPECT_EQ(b->companion->firstIndex, b->firstIndex);
    EXPECT_EQ(b->companion->status, 0u);
    EXPECT_EQ(b->companion->size(), b->size());
    // This is the library's own check that the pair really belongs together. It is used here
    // alongside the field-by-field checks.
    EXPECT_TRUE(halvik::isVoltageCompanion(*b, *b->companion));
  }
  // Each ADC block is followed by its voltage block.
  for (std::size_t i = 0; i + 1 < blocks.size(); i += 2) {
    EXPECT_EQ(blocks[i]->companion, blocks[i + 1]);
  }
  // The mean period converges on the nominal one.
  EXPECT_NEAR(*adc.back()->samplePeriod, 1.0 / 4800.0, 1e-6);
}

TEST(Read, SlowRateBlocksCarryOneSampleAnchoredOnTheDeviceClock) {
  Rig rig;
  rig.connect();
  // At 10 Hz every packet holds one sample. The driver gives no sample period and anchors each
  // block on the device clock, so consecutive anchors are 0.1 s apart.
  configureRate(rig, 10000);
  rig.source->start();
  const auto adc = adcBlocks(rig.readSamples(12), rig.source->channels()[0].id);
  ASSERT_GE(adc.size(), 12u);
  for (std::size_t i = 0; i < adc.size(); ++i) {
    EXPECT_EQ(adc[i]->size(), 1u);
    // With one-sample blocks, the block number equals the sample index.
    EXPECT_EQ(adc[i]->firstIndex, i);
    EXPECT_FALSE(adc[i]->samplePeriod.has_value());
    ASSERT_TRUE(adc[i]->timeAnchor.has_value());
    if (i > 0) {
      EXPECT_NEAR(*adc[i]->timeAnchor - *adc[i - 1]->timeAnchor, 0.1, 1e-3);
    }
  }
}

TEST(Read, PacketChecksBreakAcquisition) {
  // Each case starts a fresh rig at its own firmware and rate, injects its packets and expects
  // read to throw the given message.
  struct Case {
    const char* label;
    EmulatorConfig config;
    std::uint64_t rateMillihertz;
    std::vector<Bytes> packets;
    std::string message;
  };
  // This is a bank-0 electrical packet with a zero companion, as used at slow rates, built with
  // the caller's sequence and device time.
  const auto bank0 = [](std::uint16_t seq, std::uint32_t ms, std::vector<std::int32_t> codes) {
    SampleFrameContent p;
    p.electrical = true;
    p.sequence = seq;
    p.deviceTimeMs = ms;
    p.codes = codes;
    p.companion.assign(codes.size(), 0);
    p.bank = 0;
    p.electricalSequence = kTable;
    return halvik::vx3600::emu::encodeSampleFrame(p);
  };
  // This builds a two-sample packet whose bank and table sequence are chosen by the case, to
  // trigger the bank and table check.
  const auto withBank = [](std::uint8_t bank, std::uint32_t table) {
    SampleFrameContent p;
    p.electrical = true;
    p.deviceTimeMs = 10;
    p.codes = {1, 2};
    p.companion = {0, 0};
    p.bank = bank;
    p.electricalSequence = table;
    return halvik::vx3600::emu::encodeSampleFrame(p);
  };
  // In the last case, sequences 4 then 7 mean that frames 5 and 6 were lost. That gives the count
  // of 2 in the message, which also quotes the received sequence and device time.
  const Case cases[] = {
      {"plain packet, electrical firmware", firmwareConfig(1, 0, 3), 4800000, {plainPacket(0, 10, {1, 2})},
       "VX3600采样格式与协商不一致"},
      {"electrical packet, older firmware", firmwareConfig(0, 17, 10), 4800000, {electricalPacket(0, 10, {1, 2})},
       "VX3600采样格式与协商不一致"},
      {"slow bank at a fast rate", firmwareConfig(1, 0, 3), 4800000, {withBank(0, kTable)},
       "VX3600电气数据的组号/表版本与配置快照不一致"},
      {"other table", firmwareConfig(1, 0, 3), 4800000, {withBank(1, kTable + 1)},
       "VX3600电气数据的组号/表版本与配置快照不一致"},
      {"two points at 10 Hz", firmwareConfig(1, 0, 3), 10000, {bank0(0, 10, {1, 2})},
       "VX3600 低速采样包的有效点数异常，无法确定样点时间"},
      {"repeated device time at 10 Hz", firmwareConfig(1, 0, 3), 10000, {bank0(0, 10, {1}), bank0(1, 10, {2})},
       "VX3600 设备时间戳重复或倒退，采集已中断"},
      {"device time backwards at 4800 Hz", firmwareConfig(1, 0, 3), 4800000,
       {electricalPacket(0, 10, {1}), electricalPacket(1, 9, {2})}, "VX3600 设备时间戳重复或倒退，采集已中断"},
      {"loss from 0.13.0", firmwareConfig(0, 13, 0), 4800000, {plainPacket(4, 10, {1}), plainPacket(7, 16, {2})},
       "VX3600 采样帧丢失 2 帧（收到序号 7，设备计时 16 ms），无法恢复准确样本数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig(c.config);
    rig.connect();
    configureRate(rig, c.rateMillihertz);
    rig.source->start();
    // The injected packets go ahead of the emulator's own stream, so the faulty ones are parsed
    // first.
    for (const Bytes& packet : c.packets) rig.tap->inject(packet);
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->read(); }, c.message));
    // The caller stops a broken acquisition; stopping still works.
    rig.source->stop();
    EXPECT_FALSE(rig.emulator->snapshot().acquiring);
  }
}

TEST(Read, RepeatedDeviceTimeIsAcceptedFrom60HzAndShortensThePeriod) {
  Rig rig;
  rig.connect();
  // 1200 Hz is above the 60 Hz boundary, where repeated device times are tolerated instead of
  // fatal.
  configureRate(rig, 1200000);
  rig.source->start();
  // Packets that all claim the same device time: the predicted time runs ahead of them, so
  // each period shrinks to take up the difference beyond the device time's resolution
  // (1 ms) over about eight packets, down to a quarter of the nominal period.
  for (std::uint16_t seq = 0; seq < 12; ++seq) rig.tap->inject(electricalPacket(seq, 10, std::vector<std::int32_t>(15, 5)));
  const auto adc = adcBlocks(rig.source->read(), rig.source->channels()[0].id);
  ASSERT_EQ(adc.size(), 12u);
  const double p = 1.0 / 1200.0;
  EXPECT_DOUBLE_EQ(*adc[0]->timeAnchor, 0.0);
  EXPECT_DOUBLE_EQ(*adc[0]->samplePeriod, p);
  // The second anchor is where the first block ends at the nominal period, 15 × 1/1200 s = 12.5
  // ms.
  EXPECT_DOUBLE_EQ(*adc[1]->timeAnchor, 15 * p);
  EXPECT_DOUBLE_EQ(*adc[1]->samplePeriod, p - (15 * p - 0.001) / (8 * 15));
  for (std::size_t i = 1; i < adc.size(); ++i) {
    EXPECT_EQ(adc[i]->firstIndex, 15 * i);
    // Each anchor continues exactly from the previous block's anchor and period, so the timeline
    // stays continuous while the period shrinks.
    EXPECT_NEAR(*adc[i]->timeAnchor, *adc[i - 1]->timeAnchor + 15 * *adc[i - 1]->samplePeriod, 1e-12);
    EXPECT_LE(*adc[i]->samplePeriod, *adc[i - 1]->samplePeriod);
    EXPECT_GE(*adc[i]->samplePeriod, p / 4);
  }
  // By the twelfth packet the shrinking has hit its floor of a quarter period, about 208 µs at
  // 1200 Hz.
  EXPECT_DOUBLE_EQ(*adc.back()->samplePeriod, p / 4);
}

TEST(Read, HostToDeviceClockRatioIsSmoothedInsideItsWindow) {
  struct Case {
    double hostRate;
    double low, high;  // bounds of the last packet spacing at 10 Hz
  };
  // 2% fast: the spacing follows the host clock; 10% fast: outside the window, ignored.
  for (const Case& c : {Case{1.02, 0.1008, 0.1035}, Case{1.10, 0.0999, 0.1001}}) {
    SCOPED_TRACE(c.hostRate);
    Rig rig;
    rig.hostRate->store(c.hostRate);
    rig.connect();
    configureRate(rig, 10000);
    rig.source->start();
    // This reads 250 one-sample blocks at 10 Hz, about 25 s of device time, within a 60 s limit,
    // so the ratio has time to settle.
    const auto adc = adcBlocks(rig.readSamples(250, 60s), rig.source->channels()[0].id);
    ASSERT_GE(adc.size(), 250u);
    const double spacing = *adc.back()->timeAnchor - *adc[adc.size() - 2]->timeAnchor;
    EXPECT_GT(spacing, c.low);
    EXPECT_LT(spacing, c.high);
  }
}

TEST(Read, SampleTimesFollowTheDeviceClockWhenTheHostReadsInLateBursts) {
  // The host reads promptly for 40 ms, then is busy for 300 ms, so most packets arrive
  // late and in bursts. Sample k must still lie k periods of the device clock after the
  // first one, up to one constant offset, once the ratio has had time to settle.
  Rig rig;
  rig.connect();
  rig.source->start();
  const std::string adcId = rig.source->channels()[0].id;
  struct Timed {
    std::uint64_t index;
    double seconds;
  };
  std::vector<Timed> times;
  // Each round reads 40 times and then jumps the emulator clock by 300 ms. Packets produced during
  // the jump arrive together at the next read.
  while (rig.emulator->now() < 20s) {
    for (int i = 0; i < 40; ++i) {
      for (const auto& b : rig.source->read()) {
        if (b->channelId == adcId) times.push_back({b->firstIndex, b->secondsAt(0)});
      }
    }
    rig.emulator->advance(300ms);
  }
  // The first 4 s are skipped so that the clock ratio can settle. At least 1000 blocks must remain
  // for the check.
  const auto settled = std::find_if(times.begin(), times.end(), [](const Timed& t) { return t.seconds > 4.0; });
  ASSERT_GT(std::distance(settled, times.end()), 1000);
  std::vector<double> offsets;
  // Each offset is the block's time minus index / 4800 s. On a faithful timeline all offsets are
  // equal up to a constant.
  for (auto it = settled; it != times.end(); ++it) offsets.push_back(it->seconds - it->index / 4800.0);
  std::vector<double> sorted = offsets;
  // The median is found with nth_element on a copy, so offsets keeps its order. Every sample must
  // then lie within 1 ms of that common offset.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double worst = 0;
  for (const double o : offsets) worst = std::max(worst, std::abs(o - median));
  EXPECT_LT(worst, 1e-3);
}

TEST(Read, InstrumentRepeatingItsClockBreaksSlowAcquisitionOnly) {
  // 10000 mHz (10 Hz) is below the 60 Hz boundary and 1200000 mHz (1200 Hz) is above it. So the
  // same repeated clock must be fatal only for the first rate.
  for (const std::uint64_t rate : {10000ull, 1200000ull}) {
    SCOPED_TRACE(rate);
    Rig rig;
    rig.connect();
    configureRate(rig, rate);
    rig.source->start();
    ASSERT_FALSE(rig.readSamples(2).empty());
    rig.emulator->repeatDeviceClock();
    if (rate < 60000) {
      EXPECT_THROW(rig.readSamples(100), std::runtime_error);
    } else {
      EXPECT_NO_THROW(rig.readSamples(100));
    }
  }
}

TEST(Read, LostPacketsBelow0_13AreCountedAndFlagged) {
  // Firmware 0.12.4 frames plain packets of 32 samples with no time anchor, and reports loss
  // through the index and status bits instead of failing.
  Rig rig(firmwareConfig(0, 12, 4));
  rig.connect();
  rig.source->start();
  const std::string adcId = rig.source->channels()[0].id;
  std::vector<SampleBlockPtr> after = adcBlocks(rig.readSamples(64), adcId);
  ASSERT_FALSE(after.empty());
  const auto snapBefore = rig.emulator->snapshot();
  // Dropping two whole frames should add 2 to the emulator's lost count, and 2 × 32 = 64 samples
  // to the index gap.
  rig.emulator->injectFrameFault({halvik::vx3600::emu::FrameFaultKind::Drop, 2, 0});
  for (const auto& b : adcBlocks(rig.readSamples(32 * 8), adcId)) after.push_back(b);
  ASSERT_EQ(rig.emulator->snapshot().framesLost, snapBefore.framesLost + 2);
  // Find the block right after the gap: its index jumps by 64 and it carries status bit 1.
  bool found = false;
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_FALSE(after[i]->timeAnchor.has_value());
    EXPECT_EQ(after[i]->size(), 32u);
    // Only the block right after the gap breaks the step of 32. Every other block has status 0.
    if (after[i]->firstIndex != after[i - 1]->firstIndex + 32) {
      EXPECT_EQ(after[i]->firstIndex, after[i - 1]->firstIndex + 32 + 64);
      // Status 2 is bit 1, which marks the block that follows lost frames.
      EXPECT_EQ(after[i]->status, 2u);
      found = true;
    } else {
      EXPECT_EQ(after[i]->status, 0u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Read, FiveSecondsWithoutValidPacketsIsAStall) {
  Rig rig;
  rig.connect();
  rig.source->start();
  ASSERT_FALSE(rig.readSamples(30).empty());
  // The stall lasts longer than the watchdog limit. The two advances then place the reads just
  // before and just after 5 s without valid packets: 4.9 s and 5.1 s.
  rig.emulator->stallStreaming(60s);
  rig.emulator->advance(4900ms);
  EXPECT_NO_THROW(rig.source->read());
  rig.emulator->advance(200ms);
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->read(); }, "VX3600 连续 5 秒未收到有效采样"));
}

TEST(Read, RequestWhileStreamingKeepsSamplePacketsForRead) {
  Rig rig;
  rig.connect();
  rig.source->start();
  ASSERT_FALSE(rig.readSamples(15).empty());
  // During the 50 ms pause, several sample packets queue up ahead of the settings reply.
  rig.emulator->advance(50ms);  // packets pile up on the port
  rig.source->readSettings();   // a command answered behind them
  const auto adc = adcBlocks(rig.readSamples(15 * 30), rig.source->channels()[0].id);
  ASSERT_GE(adc.size(), 2u);
  // No sample packet is lost while the settings request waits for its reply: indices still step by
  // exactly 15.
  for (std::size_t i = 1; i < adc.size(); ++i) EXPECT_EQ(adc[i]->firstIndex, adc[i - 1]->firstIndex + 15);
}

// ------------------------------------------------------------------------- companion values

class Companion : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.connect();
    rig.source->start();
    const auto list = rig.source->channels();
    adcId = list[0].id;
    voltageId = list[1].id;
    // This is a copy of the calibration table of the voltage channel, used by tests that compute
    // the extrapolated values they expect.
    table = *list[1].electrical;
  }
  // A single read right after the injection returns the blocks of that packet, as the exact block
  // counts in these tests rely on.
  std::vector<SampleBlockPtr> readPacket(const Bytes& packet) {
    rig.tap->inject(packet);
    return rig.source->read();
  }
  Rig rig;
  std::string adcId, voltageId;
  halvik::DeviceElectricalProfile table;
};

TEST_F(Companion, EverySuppliedValueGivesOneBlockPair) {
  std::vector<std::int32_t> codes, nanovolts;
  for (int i = 0; i < 15; ++i) {
    codes.push_back(1000 * i);
    nanovolts.push_back(-3 * i);
  }
  // 0x7FFF sets the low 15 bits, so all 15 companion values count as supplied and come out
  // unchanged as voltages.
  const auto blocks = readPacket(electricalPacket(0, 10, codes, 0x7FFF, nanovolts));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->channelId, adcId);
  EXPECT_EQ(blocks[1]->channelId, voltageId);
  EXPECT_EQ(blocks[0]->companion, blocks[1]);
  EXPECT_EQ(codesOf(*blocks[0]), codes);
  ASSERT_EQ(voltsOf(*blocks[1]).size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(voltsOf(*blocks[1])[i], -3.0 * i);
  EXPECT_EQ(blocks[1]->status, 0u);
}

TEST_F(Companion, AlternatingMaskGivesAlternatingRunsAtTheirOwnTimes) {
  std::vector<std::int32_t> codes(15, 1000);  // inside the table: not reconstructed when missing
  // 0x5555 sets bits 0, 2, …, 14, so only even positions are supplied. Each sample then forms its
  // own run, giving 15 pairs of one-sample blocks.
  const auto blocks = readPacket(electricalPacket(0, 10, codes, 0x5555, std::vector<std::int32_t>(15, 77)));
  ASSERT_EQ(blocks.size(), 30u);
  const SampleBlock& whole = *blocks[0];
  ASSERT_TRUE(whole.timeAnchor && whole.samplePeriod);
  for (std::size_t r = 0; r < 15; ++r) {
    const SampleBlock& a = *blocks[2 * r];
    const SampleBlock& v = *blocks[2 * r + 1];
    SCOPED_TRACE(r);
    EXPECT_EQ(a.channelId, adcId);
    EXPECT_EQ(a.firstIndex, r);
    EXPECT_EQ(a.size(), 1u);
    // A run that starts inside the packet is anchored at its own sample time: the packet's anchor
    // plus r periods.
    EXPECT_NEAR(*a.timeAnchor, *whole.timeAnchor + r * *whole.samplePeriod, 1e-12);
    EXPECT_EQ(a.companion.get(), &v);
    EXPECT_EQ(v.firstIndex, r);
    EXPECT_EQ(v.timeAnchor, a.timeAnchor);
    // Supplied positions carry the value 77 with status 0. Missing ones carry NaN with status 16,
    // because code 1000 lies inside the table and is not reconstructed.
    if (r % 2 == 0) {
      EXPECT_EQ(v.status, 0u);
      EXPECT_EQ(voltsOf(v)[0], 77.0);
    } else {
      EXPECT_EQ(v.status, 16u);
      EXPECT_TRUE(std::isnan(voltsOf(v)[0]));
    }
  }
}

// Voltage values and their block status, sample by sample, from the voltage blocks of a read.
struct VoltSample {
  double nanovolts;
  std::uint32_t status;
};
// Merges the voltage values of all runs into one sequence, position by position, each tagged with
// the status of its block.
std::vector<VoltSample> flattenVolts(const std::vector<SampleBlockPtr>& blocks, const std::string& voltageId) {
  std::vector<VoltSample> out;
  for (const auto& b : blocks) {
    if (b->channelId != voltageId) continue;
    for (const double v : voltsOf(*b)) out.push_back({v, b->status});
  }
  return out;
}

TEST_F(Companion, MissingValuesAreExtrapolatedOnlyOutsideTheTableAndNeverWhenSaturated) {
  const auto& pts = table.points;
  // k is the last calibration point. Extrapolation above the table uses the last two points, and
  // below it the first two.
  const std::size_t k = pts.size() - 1;
  const auto line = [](const halvik::CalibrationPoint& a, const halvik::CalibrationPoint& b, double c) {
    // The straight line through points a and b is evaluated at code c and scaled by 1000, to match
    // the nanovolt values the blocks carry.
    return (a.value + (b.value - a.value) * (c - a.input) / (b.input - a.input)) * 1000.0;
  };
  struct Expect {
    std::int32_t code;
    std::uint32_t status;
    double nanovolts;  // NaN: no value
  };
  const double nan = std::nan("");
  // The last entry uses the positive saturation code but is supplied, which shows that a supplied
  // value wins over the saturation rule.
  const Expect expects[] = {
      {8388607, 16, nan},                                  // positive saturation
      {-8388608, 16, nan},                                 // negative saturation
      {8388606, 8, line(pts[k - 1], pts[k], 8388606.0)},   // highest live code, past the last point
      {-8388607, 8, line(pts[0], pts[1], -8388607.0)},     // lowest live code, before the first point
      {0, 16, nan},                                        // inside the table but not supplied
      {8388607, 0, 1234.0},                                // supplied by the instrument: taken as it is
  };
  std::vector<std::int32_t> codes, supplied;
  for (const Expect& e : expects) {
    codes.push_back(e.code);
    // Only the status-0 entry at index 5 gets a real companion value, matching the mask 1u << 5.
    supplied.push_back(e.status == 0 ? static_cast<std::int32_t>(e.nanovolts) : 0);
  }
  const auto blocks = readPacket(electricalPacket(0, 10, codes, 1u << 5, supplied));
  // Neighbouring samples with equal status merge into one run. 16,16 | 8,8 | 16 | 0 makes four
  // runs, each an ADC and voltage pair.
  ASSERT_EQ(blocks.size(), 2u * 4u);  // runs of status 16, 8, 16, 0
  const auto volts = flattenVolts(blocks, voltageId);
  ASSERT_EQ(volts.size(), std::size(expects));
  for (std::size_t i = 0; i < volts.size(); ++i) {
    SCOPED_TRACE(expects[i].code);
    EXPECT_EQ(volts[i].status, expects[i].status);
    if (std::isnan(expects[i].nanovolts)) {
      EXPECT_TRUE(std::isnan(volts[i].nanovolts));
    } else {
      EXPECT_DOUBLE_EQ(volts[i].nanovolts, expects[i].nanovolts);
    }
  }
}

TEST_F(Companion, BlocksStillHeldStayAsTheyWereWhileLaterReadsReuseReleasedOnes) {
  const auto codesAt = [](int base) {
    std::vector<std::int32_t> codes;
    for (int i = 0; i < 15; ++i) codes.push_back(base + i);
    return codes;
  };
  const auto kept = readPacket(electricalPacket(0, 10, codesAt(100), 0x7FFF, codesAt(-100)));
  ASSERT_EQ(kept.size(), 2u);
  // These are value copies taken before later reads, so the held blocks can be compared with their
  // original contents afterwards.
  const SampleBlock keptCodes = *kept[0];
  const SampleBlock keptVolts = *kept[1];
  // The result of this read is dropped at once, which releases its blocks for reuse by later
  // reads.
  readPacket(electricalPacket(1, 11, codesAt(200), 0x7FFF, codesAt(-200)));  // released at once
  for (std::uint16_t seq = 2; seq < 6; ++seq) {
    // The 0x5555 mask makes many small runs, so later reads need many blocks. Yet none may be the
    // still-held pair.
    const auto later = readPacket(electricalPacket(seq, 10 + seq, codesAt(100 * (seq + 1)), 0x5555));
    for (const auto& b : later) {
      EXPECT_NE(b, kept[0]);
      EXPECT_NE(b, kept[1]);
    }
  }
  EXPECT_EQ(kept[0]->channelId, keptCodes.channelId);
  EXPECT_EQ(kept[0]->firstIndex, 0u);
  EXPECT_EQ(codesOf(*kept[0]), codesOf(keptCodes));
  EXPECT_EQ(kept[0]->timeAnchor, keptCodes.timeAnchor);
  EXPECT_EQ(kept[0]->samplePeriod, keptCodes.samplePeriod);
  EXPECT_EQ(kept[0]->companion, kept[1]);
  EXPECT_EQ(kept[1]->channelId, voltageId);
  EXPECT_EQ(voltsOf(*kept[1]), voltsOf(keptVolts));
  EXPECT_EQ(kept[1]->status, 0u);
}

TEST_F(Companion, AlarmPacketHasNoVoltageValuesAtAll) {
  SampleFrameContent p;
  p.electrical = true;
  p.alarm = true;
  p.deviceTimeMs = 10;
  p.codes = {8388606, 1000};
  p.companion = {5, 6};
  // Both values are marked supplied. The alarm flag alone must still make them unusable.
  p.validMask = 0x3;
  p.bank = 1;
  p.electricalSequence = kTable;
  const auto blocks = readPacket(halvik::vx3600::emu::encodeSampleFrame(p));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->status, 1u);
  // 17 is 16 (unusable) combined with the alarm bit 1 that the ADC block carries.
  EXPECT_EQ(blocks[1]->status, 17u);  // unusable, with the alarm carried
  for (const double v : voltsOf(*blocks[1])) EXPECT_TRUE(std::isnan(v));
}

TEST(CompanionRate, TableOfAnotherRateIsNotUsedBefore0_17_12) {
  // Patch 11 must leave the out-of-table code unusable (status 16). Patch 12 extrapolates it from
  // the other rate's bank (status 8).
  for (const std::uint8_t patch : {11, 12}) {
    SCOPED_TRACE(patch);
    Rig rig(firmwareConfig(0, 17, patch));
    rig.connect();
    rig.source->start();  // 4800 Hz against a bank taken at 1200 Hz
    rig.tap->inject(electricalPacket(0, 10, {8388606}));
    const auto volts = flattenVolts(rig.source->read(), rig.source->channels()[1].id);
    ASSERT_EQ(volts.size(), 1u);
    EXPECT_EQ(volts[0].status, patch == 11 ? 16u : 8u);
  }
}

// ------------------------------------------------------------------------------------- stop

TEST(Stop, IdleStopSendsNothing) {
  Rig rig;
  rig.connect();
  const std::size_t mark = rig.mark();
  // With no acquisition running, stop must send nothing at all, not even an excitation switch.
  rig.source->stop();
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

TEST(Stop, FullStopOrKeepingTheExcitation) {
  struct Case {
    const char* label;
    bool preheat;
    // This is how many times the emulator refuses 0x2E with error code 3 before accepting it.
    int keepRefusals;  // refusals of 0x2E
    std::vector<std::uint8_t> sent;
    bool excitationOn;
    bool preheatAfter;
  };
  const Case cases[] = {
      {"no preheat", false, 0, {0x02, 0x07}, false, false},
      {"preheat", true, 0, {0x2E}, true, true},
      {"preheat, first try refused", true, 1, {0x2E, 0x2E}, true, true},
      {"preheat, both tries refused", true, 2, {0x2E, 0x2E, 0x02, 0x07}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    rig.connect();
    rig.source->start();
    ASSERT_FALSE(rig.readSamples(15).empty());
    rig.source->setExcitationPreheat(c.preheat);
    if (c.keepRefusals > 0) rig.emulator->refuseOpcode(0x2E, 3, static_cast<std::uint32_t>(c.keepRefusals));
    rig.emulator->advance(20ms);  // packets in flight are drained with the stop
    const std::size_t mark = rig.mark();
    rig.source->stop();
    const auto sent = rig.sentSince(mark);
    EXPECT_EQ(opcodes(sent), c.sent);
    // When the stop ends with 0x07, its p1 of 0 switches the excitation off, the opposite of the
    // p1 of 1 sent at start.
    if (c.sent.back() == 0x07) {
      EXPECT_EQ(sent.back().p1, 0u);
    }
    const auto snap = rig.emulator->snapshot();
    EXPECT_FALSE(snap.acquiring);
    EXPECT_EQ(snap.excitationOn, c.excitationOn);
    EXPECT_EQ(rig.source->excitationPreheatEnabled(), c.preheatAfter);
    // Packets still in flight were drained by the stop, so an idle read returns nothing.
    EXPECT_TRUE(rig.source->read().empty());

    // The next start switches the excitation on only when the stop did not keep it.
    rig.tap->sleeps.clear();
    const std::size_t again = rig.mark();
    rig.source->start();
    const auto restart = opcodes(rig.sentSince(again));
    EXPECT_EQ(std::count(restart.begin(), restart.end(), 0x07), c.excitationOn ? 0 : 1);
    EXPECT_EQ(rig.tap->sleeps.size(), c.excitationOn ? 0u : 1u);
    // Fresh numbering after a restart: no loss is reported for the instrument's new sequence.
    EXPECT_NO_THROW(rig.readSamples(45));
  }
}

}  // namespace
}  // namespace driver_test
