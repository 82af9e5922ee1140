// Device configuration: input settings, sensor nameplate, excitation preheat and the
// capability answers. What was sent is observed at the emulator's side of the tap.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "driver_rig.h"

namespace driver_test {
namespace {

using halvik::BridgeSensorSettings;
using halvik::InputSettings;
using halvik::SampleRate;

// Builds settings with the rate given in millihertz over a denominator of 1000, so settings(2500,
// 16, false) asks for 2500/1000 Hz at gain 16 with ratiometric off.
InputSettings settings(std::uint64_t millihertz, std::uint16_t gain, bool ratiometric) {
  return InputSettings{SampleRate{millihertz, 1000}, gain, ratiometric};
}

// Each test gets its own Rig, connected in SetUp, so requests and emulator state never carry over
// between tests; adcId is the id of the first channel the connected source reports.
class Configure : public ::testing::Test {
 protected:
  // Defaults to firmware 0.13.5, where any listed gain and ratiometric off are accepted; the
  // nameplate fixture passes another firmware through this constructor.
  explicit Configure(EmulatorConfig config = firmwareConfig(0, 13, 5)) : rig(std::move(config)) {}
  void SetUp() override {
    rig.connect();
    // Read after connect, because the channel list is only filled by the handshake.
    adcId = rig.source->channels()[0].id;
  }
  // Marks the tap log first, so only the requests sent by this one configure call are returned and
  // handshake traffic is left out; if configure throws, the exception passes straight to the
  // caller.
  std::vector<SentRequest> configure(const InputSettings& s) {
    const std::size_t mark = rig.mark();
    rig.source->configure(adcId, s);
    return rig.sentSince(mark);
  }
  Rig rig;
  std::string adcId;
};

TEST_F(Configure, SendsOnlyWhatChangedInOrderThenReadsBack) {
  // The emulator starts at 4800 Hz, gain 32, ratiometric.
  auto sent = configure(settings(2500, 16, false));
  // ASSERT rather than EXPECT, because the checks that follow index the first three entries. Only
  // ratiometric, gain and rate differ from the emulator's start state, and the status read 0x06 is
  // always last.
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x13, 0x04, 0x03, 0x06}));
  // The first request carries the ratiometric flag, sent as 0 for off.
  EXPECT_EQ(sent[0].p1, 0u);
  EXPECT_EQ(sent[1].p1, 16u);
  EXPECT_EQ(sent[2].p1, 2500u);  // 2.5 Hz in millihertz
  const auto adc = rig.source->channels()[0];
  // The descriptor comes from the readback; 2500 millihertz is 5/2 Hz, so it compares equal to
  // SampleRate{5, 2}.
  EXPECT_EQ(adc.settings.sampleRate, (SampleRate{5, 2}));
  EXPECT_EQ(adc.settings.gain, 16);
  EXPECT_FALSE(adc.settings.ratiometric);
  // The snapshot is the emulator's own state, so these checks show the instrument really changed
  // and not only the driver's copy.
  const auto snap = rig.emulator->snapshot();
  EXPECT_EQ(snap.rateMillihertz, 2500u);
  EXPECT_EQ(snap.gain, 16);
  EXPECT_FALSE(snap.ratiometric);

  // Identical settings change nothing, so only the status read goes out.
  EXPECT_EQ(opcodes(configure(settings(2500, 16, false))), std::vector<std::uint8_t>{0x06});
  // Only the rate differs here; 38400000 millihertz is 38400 Hz and is sent unchanged in p1.
  sent = configure(settings(38400000, 16, false));
  EXPECT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x03, 0x06}));
  EXPECT_EQ(sent[0].p1, 38400000u);
  // Flipping only the ratiometric flag sends its own request and the status read.
  EXPECT_EQ(opcodes(configure(settings(38400000, 16, true))), (std::vector<std::uint8_t>{0x13, 0x06}));
}

TEST_F(Configure, UnsupportedOrMisdirectedRequestsSendNothing) {
  struct Case {
    const char* label;
    std::string channel;
    InputSettings settings;
    // Selects which exception type the case expects; both branches also check the message.
    bool logic;  // logic_error (state, channel) or invalid_argument (values)
  };
  // The first three cases have a rate or gain outside what the firmware accepts. The last two name
  // a channel that cannot be configured: the derived voltage channel and an id not reported by
  // this device.
  const Case cases[] = {
      {"16.6 Hz", adcId, settings(16600, 32, true), false},
      {"gain 3", adcId, settings(4800000, 3, true), false},
      {"rate 0", adcId, InputSettings{SampleRate{0, 1}, 32, true}, false},
      {"voltage channel", adcId + "/voltage", settings(4800000, 32, true), true},
      {"unknown channel", "vx3600/other/ch1", settings(4800000, 32, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh mark for each case, so traffic from one case cannot hide behind another.
    const std::size_t mark = rig.mark();
    if (c.logic) {
      EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->configure(c.channel, c.settings); },
                                               "请先停止采集并选择 VX3600 通道"));
    } else {
      EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->configure(c.channel, c.settings); },
                                                    "该固件不支持所选采集参数"));
    }
    // Every refusal happens before any request is sent.
    EXPECT_TRUE(rig.sentSince(mark).empty());
  }
  // On 0.13.x any gain of the list is fine.
  EXPECT_NO_THROW(configure(settings(4800000, 16, true)));
}

TEST(ConfigureFixedGain, From0_14OnlyGain32WithRatiometric) {
  // Runs once on 0.14.0 and once on 1.0.3, each time with a newly connected rig.
  for (const auto& [major, minor, patch] : {std::tuple{0, 14, 0}, std::tuple{1, 0, 3}}) {
    // The trace shows only the minor number: 14 or 0.
    SCOPED_TRACE(std::to_string(minor));
    Rig rig(firmwareConfig(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor),
                           static_cast<std::uint8_t>(patch)));
    rig.connect();
    const std::string id = rig.source->channels()[0].id;
    const std::size_t mark = rig.mark();
    // Gain 16 and ratiometric off are each refused on their own, even at a listed rate.
    for (const InputSettings& s : {settings(4800000, 16, true), settings(4800000, 32, false)}) {
      EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->configure(id, s); },
                                                    "该固件不支持所选采集参数"));
    }
    EXPECT_TRUE(rig.sentSince(mark).empty());
    // Gain 32 with ratiometric on is accepted here at 1200 Hz as well as at the start rate.
    EXPECT_NO_THROW(rig.source->configure(id, settings(1200000, 32, true)));
  }
}

TEST_F(Configure, RefusedStepIsFollowedByAReadbackAndTheFirstErrorIsKept) {
  // The emulator refuses the rate request with error code 2.
  rig.emulator->refuseOpcode(0x03, 2, 1);
  const std::size_t mark = rig.mark();
  // Gain 8 and 60 Hz both differ from the current 32 and 4800 Hz, so gain and rate are due; the
  // gain goes through and the rate is refused.
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->configure(adcId, settings(60000, 8, true)); },
                                             "VX3600 拒绝命令 3，错误码 2"));
  // The status read still follows the refused step, so the descriptors are resynchronised with the
  // instrument.
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x04, 0x03, 0x06}));
  // The descriptors show what the instrument really has: the new gain, the old rate.
  const auto adc = rig.source->channels()[0];
  EXPECT_EQ(adc.settings.gain, 8);
  EXPECT_EQ(adc.settings.sampleRate, (SampleRate{4800, 1}));

  // The readback's own failure is swallowed; the first error still surfaces.
  rig.emulator->refuseOpcode(0x04, 2, 1);
  rig.emulator->refuseOpcode(0x06, 4, 1);
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->configure(adcId, settings(4800000, 4, true)); },
                                             "VX3600 拒绝命令 4，错误码 2"));
}

TEST_F(Configure, ReadbackThatDisagreesIsAnError) {
  // The instrument acknowledges the rate but keeps the old one.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x03) return std::nullopt;
    return halvik::vx3600::emu::encodeAck(0x03, r.sequence, 0, false);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->configure(adcId, settings(60000, 32, true)); },
                                             "设备读回参数与请求不一致，请检查实际配置"));
  // The descriptor follows the readback, not the request.
  EXPECT_EQ(rig.source->channels()[0].settings.sampleRate, (SampleRate{4800, 1}));
}

TEST_F(Configure, RefusedWhileStreaming) {
  rig.source->start();
  const std::size_t mark = rig.mark();
  // While streaming, both the input and the sensor configuration are refused with the same
  // logic_error, and neither sends anything.
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->configure(adcId, settings(60000, 32, true)); },
                                           "请先停止采集并选择 VX3600 通道"));
  // A nameplate that passes validation elsewhere, so streaming is the only reason it is refused.
  BridgeSensorSettings nameplate{4, 2.0, 100.0, true};
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->configureSensor(adcId, nameplate, std::nullopt); },
                                           "请先停止采集并选择 VX3600 通道"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

// ----------------------------------------------------------------------------- nameplate

class Nameplate : public Configure {
 protected:
  // Uses firmware 1.0.3 for every nameplate test.
  Nameplate() : Configure(firmwareConfig(1, 0, 3)) {}
  // Uses the same mark-then-collect pattern as configure, for configureSensor.
  std::vector<SentRequest> write(const BridgeSensorSettings& s, std::optional<std::uint32_t> serial) {
    const std::size_t mark = rig.mark();
    rig.source->configureSensor(adcId, s, serial);
    return rig.sentSince(mark);
  }
};

TEST_F(Nameplate, WritesQuantisedValuesAndReadsThemBack) {
  const auto sent = write(BridgeSensorSettings{2, 1.5, 250.0, true}, 987654u);
  // A sensor read (0x15) first, then the nameplate write (0x14), the range write (0x18) and a
  // second sensor read that verifies both writes.
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x15, 0x14, 0x18, 0x15}));
  EXPECT_EQ(sent[1].p1, 987654u);
  // The sensitivity is sent in millionths: 1.5 × 1000000 = 1500000.
  EXPECT_EQ(sent[1].p2, 1500000u);
  // The low byte is the unit (2), the second byte the stored sensor type (0 on this emulator),
  // plus 65536.
  EXPECT_EQ(sent[1].p3, 2u + 256u * 0u + 65536u);
  // The range is sent in thousandths: 250.0 × 1000 = 250000.
  EXPECT_EQ(sent[2].p1, 250000u);
  const auto adc = rig.source->channels()[0];
  // The serial is reported back as a decimal string.
  EXPECT_EQ(adc.sensor.serialNumber, "987654");
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->sensitivity, 1.5);
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->range, 250.0);
  EXPECT_EQ(adc.sensor.bridge->unit, 2);
  const auto snap = rig.emulator->snapshot();
  EXPECT_EQ(snap.nameplate.sensitivityE6, 1500000);
  EXPECT_EQ(snap.nameplate.rangeE3, 250000u);
}

TEST_F(Nameplate, WithoutASerialTheStoredSerialAndSensorTypeAreKept) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  config.nameplate.sensorType = 1;
  config.nameplate.serialNumber = 4242;
  // A separate rig carries the stored type and serial; the fixture's own rig is left unused.
  Rig typed(config);
  typed.connect();
  const std::size_t mark = typed.mark();
  typed.source->configureSensor(typed.source->channels()[0].id, BridgeSensorSettings{4, -2.25, 10.0, true},
                                std::nullopt);
  const auto sent = typed.sentSince(mark);
  // Asserted before any index is used.
  ASSERT_EQ(sent.size(), 4u);
  // With no serial given, the serial from the first sensor read is written back unchanged.
  EXPECT_EQ(sent[1].p1, 4242u);
  // A negative sensitivity goes out as two's complement in the unsigned p2: -2.25 × 1000000 =
  // -2250000.
  EXPECT_EQ(static_cast<std::int32_t>(sent[1].p2), -2250000);
  // The unit is 4 and the stored sensor type 1 is kept in the second byte.
  EXPECT_EQ(sent[1].p3, 4u + 256u * 1u + 65536u);
  EXPECT_EQ(typed.source->channels()[0].sensor.serialNumber, "4242");
}

TEST_F(Nameplate, QuantisationLimits) {
  const std::size_t mark = rig.mark();
  // 0.0000004 × 1000000 = 0.4, which rounds to 0 and cannot be stored, so the write is refused.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { write(BridgeSensorSettings{4, 0.0000004, 10.0, true}, 1u); },
                                                "灵敏度或量程小于设备可保存的最小精度"));
  // 0.0004 × 1000 = 0.4 thousandths, also rounds to 0 and is refused.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { write(BridgeSensorSettings{4, 2.0, 0.0004, true}, 1u); },
                                                "灵敏度或量程小于设备可保存的最小精度"));
  // These refusals come before even the first sensor read.
  EXPECT_TRUE(rig.sentSince(mark).empty());
  // The smallest storable values: 0.000001 gives 1 millionth, and 0.0006 gives 0.6 thousandths,
  // which rounds up to 1 rather than being truncated.
  const auto sent = write(BridgeSensorSettings{4, 0.000001, 0.0006, true}, 1u);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].p2, 1u);
  EXPECT_EQ(sent[2].p1, 1u);  // 0.6 thousandths round to 1
}

TEST_F(Nameplate, RefusedBeforeSending) {
  struct Case {
    const char* label;
    BridgeSensorSettings nameplate;
    std::string message;
  };
  // Units 51 and 255 are refused by the firmware, sensitivity 0 is refused, and range 20000
  // exceeds the largest storable range.
  const Case cases[] = {
      {"software unit", {51, 2.0, 10.0, true}, "VX3600 固件不支持所选铭牌单位"},
      {"no unit", {255, 2.0, 10.0, true}, "VX3600 固件不支持所选铭牌单位"},
      {"zero sensitivity", {4, 0.0, 10.0, true}, "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
      {"range too large", {4, 2.0, 20000.0, true}, "量程须大于 0，最大为 16777.215（所选单位）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t mark = rig.mark();
    // The nullopt serial path is checked before sending just like an explicit serial.
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { write(c.nameplate, std::nullopt); }, c.message));
    EXPECT_TRUE(rig.sentSince(mark).empty());
  }
  // The derived voltage channel gets the same logic_error as streaming.
  EXPECT_TRUE(throwsWith<std::logic_error>(
      [&] { rig.source->configureSensor(adcId + "/voltage", {4, 2.0, 10.0, true}, std::nullopt); },
      "请先停止采集并选择 VX3600 通道"));
}

TEST_F(Nameplate, DeviceFailuresAndDisagreeingReadbacks) {
  // A refused nameplate is followed by one more sensor read; the refusal surfaces.
  rig.emulator->refuseOpcode(0x14, 2, 1);
  std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { write({4, 3.0, 10.0, true}, 5u); }, "VX3600 拒绝命令 20，错误码 2"));
  // After the refused nameplate, the range write is skipped and one sensor read follows.
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x15, 0x14, 0x15}));

  // The range acknowledged but not stored: the readback disagrees.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x18) return std::nullopt;
    return halvik::vx3600::emu::encodeAck(0x18, r.sequence, 0, false);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { write({4, 3.0, 10.0, true}, 5u); },
                                             "传感器参数读回不一致，请重新连接检查设备实际值"));
  // The descriptors follow the instrument: the new sensitivity, the old range.
  const auto adc = rig.source->channels()[0];
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->sensitivity, 3.0);
  // 1000.0 is the emulator's stored range, unchanged by the swallowed write.
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->range, 1000.0);
}

// ------------------------------------------------------------------------------- preheat

TEST(Preheat, IdleChangesSwitchTheExcitationAndReadItBack) {
  // The default emulator firmware supports preheat, unlike 0.17.10 below.
  Rig rig;
  rig.connect();
  std::size_t mark = rig.mark();
  // Enabling sends 0x07 with p1 = 1, then a status read that confirms the switch.
  rig.source->setExcitationPreheat(true);
  auto sent = rig.sentSince(mark);
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x07, 0x06}));
  EXPECT_EQ(sent[0].p1, 1u);
  EXPECT_TRUE(rig.source->excitationPreheatEnabled());
  EXPECT_TRUE(rig.emulator->snapshot().excitationOn);

  mark = rig.mark();
  // The mark is not moved, and because nothing is sent here, the next sentSince covers only the
  // disable.
  rig.source->setExcitationPreheat(true);  // already so: nothing to do
  EXPECT_TRUE(rig.sentSince(mark).empty());

  rig.source->setExcitationPreheat(false);
  sent = rig.sentSince(mark);
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x07, 0x06}));
  EXPECT_EQ(sent[0].p1, 0u);
  EXPECT_FALSE(rig.source->excitationPreheatEnabled());
  EXPECT_FALSE(rig.emulator->snapshot().excitationOn);
}

TEST(Preheat, WhileStreamingOnlyTheWishIsRecordedForTheNextStop) {
  Rig rig;
  rig.connect();
  rig.source->start();
  const std::size_t mark = rig.mark();
  // While streaming, only the wish is stored, with no traffic.
  rig.source->setExcitationPreheat(true);
  EXPECT_TRUE(rig.sentSince(mark).empty());
  EXPECT_TRUE(rig.source->excitationPreheatEnabled());
  // The stop goes out as a single 0x2E request, and afterwards the emulator's excitation is on.
  rig.source->stop();
  EXPECT_EQ(opcodes(rig.sentSince(mark)), std::vector<std::uint8_t>{0x2E});
  EXPECT_TRUE(rig.emulator->snapshot().excitationOn);
  EXPECT_TRUE(rig.source->excitationPreheatEnabled());  // survives the stop
}

TEST(Preheat, IgnoredBelow0_17_11) {
  // 0.17.10 lies below 0.17.11, so the call is silently ignored: no exception, no traffic, and the
  // wish stays false.
  Rig rig(firmwareConfig(0, 17, 10));
  rig.connect();
  const std::size_t mark = rig.mark();
  rig.source->setExcitationPreheat(true);
  EXPECT_TRUE(rig.sentSince(mark).empty());
  EXPECT_FALSE(rig.source->excitationPreheatEnabled());
  EXPECT_FALSE(rig.source->supportsExcitationPreheat());
}

TEST(Preheat, FailuresRestoreTheWishFromTheInstrument) {
  Rig rig;
  rig.connect();
  // Command 7 is refused with code 3; the wish is rolled back to the instrument's off state.
  rig.emulator->refuseOpcode(0x07, 3, 1);
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->setExcitationPreheat(true); },
                                             "VX3600 拒绝命令 7，错误码 3"));
  EXPECT_FALSE(rig.source->excitationPreheatEnabled());

  // Acknowledged but not done: the readback disagrees.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x07) return std::nullopt;
    return halvik::vx3600::emu::encodeAck(0x07, r.sequence, 0, false);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->setExcitationPreheat(true); },
                                             "激励开关读回不一致，请检查设备状态"));
  EXPECT_FALSE(rig.source->excitationPreheatEnabled());
}

// --------------------------------------------------------------------------- capabilities

TEST(Capabilities, AnswersFollowFirmwareAndStatus) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // With no TEDS memory the emulator has no chip fitted; support comes from the firmware, presence
  // from the status.
  config.tedsMemory.reset();
  Rig bare(config);
  bare.connect();
  EXPECT_TRUE(bare.source->supportsTeds());
  EXPECT_FALSE(bare.source->tedsPresent());
  EXPECT_TRUE(bare.source->supportsPortableCalibration());
  EXPECT_TRUE(bare.source->supportsExcitationPreheat());
  EXPECT_FALSE(bare.source->excitationPreheatEnabled());

  Rig fitted;  // the default emulator has a TEDS chip on the input
  fitted.connect();
  EXPECT_TRUE(fitted.source->tedsPresent());
  // The status is re-read on start: a chip removed since connect is seen then.
  fitted.emulator->attachTeds(std::nullopt);
  fitted.source->start();
  EXPECT_FALSE(fitted.source->tedsPresent());
}

}  // namespace
}  // namespace driver_test
