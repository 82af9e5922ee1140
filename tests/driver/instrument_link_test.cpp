// The instrument link's request engine: matching acknowledgements and replies, refusals,
// time-outs from the opcode table and the receive queue bound.
#include <gtest/gtest.h>

#include "driver_rig.h"

namespace driver_test {
namespace {

using halvik::vx3600::emu::encodeAck;

class RequestEngine : public ::testing::Test {
 protected:
  void SetUp() override { rig.connect(); }
  // The sequence number the Source's next command will carry.
  std::uint16_t nextSequence() { return static_cast<std::uint16_t>(rig.sentSince(0).back().sequence + 1); }

  Rig rig;
};

TEST_F(RequestEngine, AcknowledgementOfAnotherSequenceIsDroppedAndTheRequestKeepsWaiting) {
  const std::uint16_t seq = nextSequence();
  // A stale acceptance and a refusal of other sequences arrive before the real answer.
  rig.tap->intercept = [seq](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x07) return std::nullopt;
    Bytes bytes = encodeAck(0x07, static_cast<std::uint16_t>(seq - 1), 0, false);
    const Bytes wrongRefusal = encodeAck(0x07, static_cast<std::uint16_t>(seq + 1), 3, true);
    const Bytes real = encodeAck(0x07, seq, 0, false);
    bytes.insert(bytes.end(), wrongRefusal.begin(), wrongRefusal.end());
    bytes.insert(bytes.end(), real.begin(), real.end());
    return bytes;
  };
  const halvik::vx3600::Frame frame = rig.source->link().exchange(0x07, 0x81, 1);
  EXPECT_EQ(frame.bytes[0], 0x81);
  EXPECT_EQ(halvik::vx3600::readU16(frame.bytes, 4), seq);
}

TEST_F(RequestEngine, AcknowledgementOfAnotherSequenceAloneEndsInTheTimeOut) {
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x07) return std::nullopt;
    return encodeAck(0x07, static_cast<std::uint16_t>(r.sequence + 7), 0, false);
  };
  const auto before = rig.emulator->now();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().exchange(0x07, 0x81, 1); },
                                             "VX3600 应答超时，请检查 USB 连接或设备是否被占用"));
  // The wait is measured on the Source's clock: about 2000 ms passed there.
  EXPECT_GE(rig.emulator->now() - before, 2000ms);
  EXPECT_LT(rig.emulator->now() - before, 2100ms);
}

TEST_F(RequestEngine, BothRefusalFormsGiveTheSameMessage) {
  struct Case {
    const char* label;
    std::uint8_t kind;
  };
  for (const Case& c : {Case{"0x85", 0x85}, Case{"0x81 with an error byte", 0x81}}) {
    SCOPED_TRACE(c.label);
    rig.tap->intercept = [kind = c.kind](const SentRequest& r) -> std::optional<Bytes> {
      if (r.opcode != 0x35) return std::nullopt;
      return encodeAck(0x35, r.sequence, 2, kind == 0x85);
    };
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().exchange(0x35, 0x90); },
                                               "VX3600 拒绝命令 53，错误码 2"));
  }
  // The emulator's own refusal of an unknown opcode reads the same way.
  rig.tap->intercept = nullptr;
  rig.emulator->refuseOpcode(0x13, 5, 1);
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().exchange(0x13, 0x81, 1); }, "VX3600 拒绝命令 19，错误码 5"));
}

TEST_F(RequestEngine, DataRequestSkipsItsAcknowledgementAndUnrelatedFrames) {
  // Some firmware acknowledges a data request before its reply; stray frames come in between.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x06) return std::nullopt;
    Bytes bytes = encodeAck(0x06, r.sequence, 0, false);
    const Bytes stray = encodeAck(0x03, r.sequence, 0, false);
    bytes.insert(bytes.end(), stray.begin(), stray.end());
    halvik::vx3600::emu::SampleFrameContent packet;
    packet.electrical = true;
    packet.codes = {1};
    packet.companion = {0};
    const Bytes samples = halvik::vx3600::emu::encodeSampleFrame(packet);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    halvik::vx3600::DeviceStatus s;
    s.adcReady = true;
    s.gain = 32;
    s.ratiometric = true;
    s.rateMillihertz = 60000;
    const Bytes status = halvik::vx3600::emu::encodeStatus(s);
    bytes.insert(bytes.end(), status.begin(), status.end());
    return bytes;
  };
  const auto frame = rig.source->link().exchange(0x06, 0x83);
  EXPECT_EQ(frame.bytes[0], 0x83);
  EXPECT_EQ(halvik::vx3600::decodeStatus(frame).rateMillihertz, 60000u);

  // The emulator's acknowledge-then-reply mode takes the same path.
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  config.ackBeforeData = true;
  Rig acked(config);
  EXPECT_NO_THROW(acked.connect());
  EXPECT_EQ(acked.source->channels().size(), 2u);
}

TEST_F(RequestEngine, UnansweredCommandTimesOutOnTheSourcesClock) {
  rig.emulator->ignoreOpcode(0x06);
  const auto before = rig.emulator->now();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->readSettings(); },
                                             "VX3600 应答超时，请检查 USB 连接或设备是否被占用"));
  EXPECT_GE(rig.emulator->now() - before, 2000ms);
  // A zero time-out fails at once, after the command went out.
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().exchange(0x06, 0x83, 0, 0, 0, 0); },
                                             "VX3600 应答超时，请检查 USB 连接或设备是否被占用"));
  EXPECT_EQ(rig.sentSince(mark).size(), 1u);
  // The engine never resends.
  rig.emulator->ignoreOpcode(0x06, false);
  EXPECT_NO_THROW(rig.source->readSettings());
}

TEST_F(RequestEngine, SequenceNumbersIncreaseByOneAndWrap) {
  const std::size_t mark = rig.mark();
  const std::uint16_t first = nextSequence();
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x13) return std::nullopt;
    return encodeAck(r.opcode, r.sequence, 0, false);
  };
  for (int i = 0; i < 70000; ++i) rig.source->link().exchange(0x13, 0x81, 1);
  const auto sent = rig.sentSince(mark);
  ASSERT_EQ(sent.size(), 70000u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].sequence, static_cast<std::uint16_t>(first + i)) << i;
  }
  // The instrument still pairs its answers with the wrapped numbers.
  EXPECT_NO_THROW(rig.source->readSettings());
}

TEST_F(RequestEngine, TheOpcodeTableSuppliesReplyKindAndTimeOut) {
  namespace vx = halvik::vx3600;
  // The instrument answers each command with its bare acknowledgement only: an operation whose
  // table row names a data reply must keep waiting for it, for as long as its row says.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> { return encodeAck(r.opcode, r.sequence, 0, false); };
  struct Case {
    std::uint8_t opcode;
    bool answeredByAck;
    std::chrono::milliseconds timeout;
  };
  for (const Case& c : {Case{vx::kOpSetGain, true, 0ms}, Case{vx::kOpAbortPortable, true, 0ms},
                        Case{vx::kOpReadStatus, false, 2000ms}, Case{vx::kOpReadTeds, false, 4000ms},
                        Case{vx::kOpReadCalibration, false, 2000ms}}) {
    SCOPED_TRACE(static_cast<int>(c.opcode));
    if (c.answeredByAck) {
      EXPECT_EQ(rig.source->link().request(c.opcode).bytes.front(), vx::kKindAck);
      continue;
    }
    const auto before = rig.emulator->now();
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().request(c.opcode); },
                                               "VX3600 应答超时，请检查 USB 连接或设备是否被占用"));
    EXPECT_GE(rig.emulator->now() - before, c.timeout);
    EXPECT_LT(rig.emulator->now() - before, c.timeout + 100ms);
  }
  // The burn of a TEDS image is the slowest operation; silence ends it after 8 s, not 2.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode == vx::kOpCommitTedsImage) return Bytes{};
    return std::nullopt;
  };
  const auto before = rig.emulator->now();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().request(vx::kOpCommitTedsImage, 32, 0); },
                                             "VX3600 应答超时，请检查 USB 连接或设备是否被占用"));
  EXPECT_GE(rig.emulator->now() - before, 8000ms);
  EXPECT_LT(rig.emulator->now() - before, 8100ms);
}

TEST_F(RequestEngine, AnOpcodeMissingFromTheTableIsNotSent) {
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->link().request(0x7E); },
                                           "VX3600 opcode 126 is not in the table"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

TEST_F(RequestEngine, TheFrame4097thQueuedIsAnOverflow) {
  const auto acks = [](std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes one = encodeAck(0x03, static_cast<std::uint16_t>(i), 0, false);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
  };
  rig.tap->inject(acks(4096));
  EXPECT_NO_THROW(rig.source->link().receive());
  rig.tap->inject(acks(1));
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->link().receive(); }, "VX3600 接收队列溢出"));

  // A request consumes the queue (dropping what is unrelated), so a healthy exchange follows.
  Rig fresh;
  fresh.connect();
  fresh.tap->inject(acks(4097));
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { fresh.source->link().receive(); }, "VX3600 接收队列溢出"));
  EXPECT_NO_THROW(fresh.source->readSettings());
}

}  // namespace
}  // namespace driver_test
