// Production and service writes against the in-process emulator: device serial (on a bare
// transport and on a connected source), TEDS burn, excitation control, the factory electrical
// table with its commit poll, and the end of a calibration capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_rig.h"
#include "vx3600/driver/maintenance.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/teds_encode.h"

namespace driver_test {
namespace {

using halvik::vx3600::ElectricalBank;
using halvik::vx3600::SerialChunk;

// ------------------------------------------------------------------ serial

struct ChunkCase {
  // Serial text for one case; the chunks below must be what the chunker produces for it.
  std::string serial;
  // Each entry is {length word, low word, high word} for one chunk, in the order sent.
  std::vector<std::array<std::uint32_t, 3>> chunks;
};

class SerialChunks : public ::testing::TestWithParam<ChunkCase> {};

// Each chunk holds up to eight characters, packed little-endian into two 32-bit words. For
// example, "ABCD" becomes low word 0x44434241. The length word carries the top bit only when
// another chunk follows.
TEST_P(SerialChunks, EightBytesAChunkWithTheMoreFlag) {
  // serialChunks is called directly, so the packing is checked without a transport or emulator.
  const auto chunks = halvik::vx3600::serialChunks(GetParam().serial);
  // The size is asserted first so the loop below never indexes past either vector.
  ASSERT_EQ(chunks.size(), GetParam().chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].lengthWord, GetParam().chunks[i][0]) << i;
    EXPECT_EQ(chunks[i].low, GetParam().chunks[i][1]) << i;
    EXPECT_EQ(chunks[i].high, GetParam().chunks[i][2]) << i;
  }
}

// Top bit of a chunk's length word: set on every chunk except the last.
constexpr std::uint32_t kMore = 0x80000000u;

// A one-character serial is a single unflagged chunk with length 1. Exactly eight characters still
// fit one chunk with no flag. Twenty-four characters, the longest accepted, split into three
// chunks.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialChunks,
    ::testing::Values(ChunkCase{"A", {{1, 0x41, 0}}},
                      ChunkCase{"ABCDEFGH", {{8, 0x44434241, 0x48474645}}},
                      // Nine characters: a full chunk and a chunk of one whose other bytes are 0.
                      ChunkCase{"ABCDEFGHI", {{8 | kMore, 0x44434241, 0x48474645}, {1, 0x49, 0}}},
                      ChunkCase{"ABCDEFGHIJKLMNOPQRSTUVWX",
                                {{8 | kMore, 0x44434241, 0x48474645},
                                 {8 | kMore, 0x4C4B4A49, 0x504F4E4D},
                                 {8, 0x54535251, 0x58575655}}}));

// Covers the empty string, 25 characters, a tab, DEL (0x7F) and a two-byte UTF-8 sequence. Every
// one breaks the 1 to 24 printable ASCII rule.
TEST(DeviceSerial, BadSerialsAreRefusedBeforeAnythingIsSent) {
  Rig rig;
  rig.connect();
  // mark is the count of requests so far. It is the baseline both for the captured traffic and for
  // the emulator's request counter below.
  const std::size_t mark = rig.mark();
  for (const std::string& bad : {std::string(), std::string(25, 'A'), std::string("HV\t01"), std::string("HV\x7F"),
                                std::string("HV\xC3\xA9")}) {
    SCOPED_TRACE(bad);
    // The connected source path and the bare factory path must both reject the text with the same
    // invalid_argument message.
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->writeDeviceSerial(bad); },
                                                  "序列号须为1至24个可打印ASCII字符"));
    EXPECT_TRUE(throwsWith<std::invalid_argument>(
        [&] {
          // A fresh bare transport on the same emulator. If it sent anything, requestsHandled
          // would rise above mark.
          halvik::vx3600::emu::EmulatedTransport bare(rig.emulator);
          halvik::vx3600::writeFactoryDeviceSerial(bare, bad);
        },
        "序列号须为1至24个可打印ASCII字符"));
  }
  // Neither path may reach the wire: validation runs before any request, including the identity
  // query.
  EXPECT_TRUE(rig.sentSince(mark).empty());
  EXPECT_EQ(rig.emulator->snapshot().requestsHandled, mark);
}

// A 24-character serial splits into three chunks, so the sequence is: 0x06, three 0x1F writes
// flagged, flagged, unflagged, then the 0xF0 read-back.
TEST(DeviceSerial, ConnectedSourceWritesChecksAndRenames) {
  Rig rig;
  rig.connect();
  // Captured before the write so the id can be compared after the rename.
  const std::string idBefore = rig.source->channels()[0].id;
  const std::string serial(24, 'Z');
  const std::size_t mark = rig.mark();
  rig.source->writeDeviceSerial(serial);
  const auto sent = rig.sentSince(mark);
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x06, 0x1F, 0x1F, 0x1F, 0xF0}));
  EXPECT_EQ(sent[1].p1, 8u | kMore);
  EXPECT_EQ(sent[2].p1, 8u | kMore);
  EXPECT_EQ(sent[3].p1, 8u);
  // The emulator's stored serial, the source's identity and both channels' device names must all
  // reflect the new serial.
  EXPECT_EQ(rig.emulator->snapshot().deviceSerial, serial);
  EXPECT_EQ(rig.source->identity().deviceSerial, serial);
  const auto channels = rig.source->channels();
  EXPECT_EQ(channels[0].deviceName, "VX3600 · /dev/ttyACM0 · SN " + serial);
  EXPECT_EQ(channels[1].deviceName, channels[0].deviceName);
  EXPECT_EQ(channels[0].id, idBefore);  // ids change only at the next connection
}

// With excitation on, the source sends one 0x06 request and then refuses. So the excitation check
// depends on that reply, and no chunk is written.
TEST(DeviceSerial, ConnectedSourceRefusals) {
  EmulatorConfig excited = firmwareConfig(1, 0, 3);
  excited.excitationOn = true;
  Rig rig(excited);
  rig.connect();
  std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->writeDeviceSerial("HV1"); },
                                           "请先停止采集并关闭激励再写入序列号"));
  // Only the status request goes out; no 0x1F chunk follows the refusal.
  EXPECT_EQ(opcodes(rig.sentSince(mark)), std::vector<std::uint8_t>{0x06});

  // Switching excitation off first means the next refusal comes from acquisition alone.
  rig.source->setCalibrationExcitation(false);
  rig.source->start();
  mark = rig.mark();
  // While acquiring, the refusal happens before any request, unlike the excitation case above.
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->writeDeviceSerial("HV1"); }, "请先停止采集再写入序列号"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

// The intercepted 0xF0 reply still reports the default serial "HV36A0042". The read-back after the
// chunk writes therefore disagrees with "HV-NEW", and the source throws instead of adopting it.
TEST(DeviceSerial, ConnectedSourceReadBackMismatch) {
  Rig rig;
  rig.connect();
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0xF0) return std::nullopt;
    halvik::vx3600::Version v;
    v.major = 1;
    v.patch = 3;
    v.model = "VX3600";
    v.vendor = "HALVIK";
    v.measurementProtocol = 1;
    v.deviceSerial = "HV36A0042";
    return halvik::vx3600::emu::encodeVersion(v);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->writeDeviceSerial("HV-NEW"); },
                                             "序列号写入后读回不一致，请重新连接检查设备实际值"));
}

// A bare transport to an emulator whose clock moves 1 ms per read, with a matching clock.
struct BareLink {
  // Shared with the clock lambda below, which captures its own copy of the pointer.
  std::shared_ptr<Emulator> emulator;
  // Records every request the transport sends and can replace replies through intercept.
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();
  std::unique_ptr<TapTransport> transport;
  // Passed to writeFactoryDeviceSerial so its timeouts are measured in emulator time rather than
  // wall time.
  halvik::vx3600::SourceClock clock;

  explicit BareLink(EmulatorConfig config) : emulator(std::make_shared<Emulator>(std::move(config))) {
    halvik::vx3600::emu::TransportOptions options;
    // Each read moves emulator time forward by 1 ms, and empty reads do not wait. A 2000 ms
    // timeout therefore costs about 2000 reads, not two real seconds.
    options.advancePerRead = 1ms;
    options.emptyReadWait = 0ms;
    transport = std::make_unique<TapTransport>(
        std::make_unique<halvik::vx3600::emu::EmulatedTransport>(emulator, options), tap);
    // Turns the emulator's elapsed duration into a steady_clock time_point so deadlines computed
    // by the driver follow emulator time.
    clock.now = [emu = emulator] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(emu->now()));
    };
  }
  // Runs the factory write on the bare transport, which has no connected source, with the emulated
  // clock.
  halvik::vx3600::Version write(const std::string& serial) {
    return halvik::vx3600::writeFactoryDeviceSerial(*transport, serial, clock);
  }
};

// name becomes the test's suffix; accepted says whether this firmware may have its serial written.
struct FactoryCase {
  const char* name;
  FirmwareVersion firmware;
  bool accepted;
};

class FactorySerial : public ::testing::TestWithParam<FactoryCase> {};

// Accepted versions in the cases are 0.17.9, 0.17.19, 1.0.0 and 1.0.99. Versions 0.17.8, 1.1.0 and
// 0.13.5 are refused after the identity query alone.
TEST_P(FactorySerial, OnlyVerifiedFirmwareIsWritten) {
  BareLink link(firmwareConfig(GetParam().firmware.major, GetParam().firmware.minor, GetParam().firmware.patch));
  if (!GetParam().accepted) {
    EXPECT_TRUE(throwsWith<std::runtime_error>(
        [&] { link.write("HV-0001"); }, "序列号写入仅支持已核实的HALVIK VX3600固件0.17.9至0.17.19及1.0.x"));
    // On refusal only the identity request 0xF0 was sent, and the emulator keeps its default
    // serial.
    EXPECT_EQ(opcodes(link.tap->sentSince(0)), std::vector<std::uint8_t>{0xF0});
    EXPECT_EQ(link.emulator->snapshot().deviceSerial, "HV36A0042");
    return;
  }
  // Twelve characters make two chunks: eight flagged with the more bit, then four.
  const halvik::vx3600::Version v = link.write("HV-0001-ABCD");
  EXPECT_EQ(v.deviceSerial, "HV-0001-ABCD");
  EXPECT_EQ(v.model, "VX3600");
  const auto sent = link.tap->sentSince(0);
  // The factory path first reads identity (0xF0), then status (0x06), then writes two chunks, then
  // reads identity again to verify.
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0xF0, 0x06, 0x1F, 0x1F, 0xF0}));
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].sequence, i + 1);  // its own sequence from 1
  EXPECT_EQ(link.emulator->snapshot().deviceSerial, "HV-0001-ABCD");
}

INSTANTIATE_TEST_SUITE_P(Cases, FactorySerial,
                         ::testing::Values(FactoryCase{"Fw0_17_8", {0, 17, 8}, false},
                                           FactoryCase{"Fw0_17_9", {0, 17, 9}, true},
                                           FactoryCase{"Fw0_17_19", {0, 17, 19}, true},
                                           FactoryCase{"Fw1_0_0", {1, 0, 0}, true},
                                           FactoryCase{"Fw1_0_99", {1, 0, 99}, true},
                                           FactoryCase{"Fw1_1_0", {1, 1, 0}, false},
                                           FactoryCase{"Fw0_13_5", {0, 13, 5}, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Each block builds a fresh link so a fault set in one block cannot leak into the next.
TEST(FactorySerialFailures, IdentityStateRefusalTimeOutAndReadBack) {
  {
    EmulatorConfig config = firmwareConfig(1, 0, 3);
    // A vendor other than the expected one is refused even though the version 1.0.3 is accepted.
    config.vendor = "ACME";
    BareLink link(config);
    EXPECT_TRUE(throwsWith<std::runtime_error>(
        [&] { link.write("HV1"); }, "序列号写入仅支持已核实的HALVIK VX3600固件0.17.9至0.17.19及1.0.x"));
  }
  {
    EmulatorConfig config = firmwareConfig(1, 0, 3);
    config.excitationOn = true;
    BareLink link(config);
    EXPECT_TRUE(throwsWith<std::logic_error>([&] { link.write("HV1"); }, "请先停止采集并关闭激励再写入序列号"));
    // With excitation on, the factory path stops after the status request, as the connected path
    // does.
    EXPECT_EQ(opcodes(link.tap->sentSince(0)), (std::vector<std::uint8_t>{0xF0, 0x06}));
  }
  {
    BareLink link(firmwareConfig(1, 0, 3));
    // Refusing 0x1F with error code 2 gives the device-refused error, not a timeout.
    link.emulator->refuseOpcode(0x1F, 2, 1);
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { link.write("HV1"); }, "设备拒绝序列号操作，请重新连接检查实际值"));
  }
  {
    BareLink link(firmwareConfig(1, 0, 3));
    link.emulator->ignoreOpcode(0x1F);
    // With 0x1F ignored, the write waits out its reply deadline. The check below shows at least
    // 2000 ms of emulator time passed, which at 1 ms per read is at least 2000 reads.
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { link.write("HV1"); }, "序列号操作应答超时，请重新连接检查实际值"));
    EXPECT_GE(link.emulator->now(), 2000ms);
  }
  {
    // The instrument acknowledges every chunk but keeps its old serial.
    BareLink link(firmwareConfig(1, 0, 3));
    // Each 0x1F chunk is acknowledged without being stored, so only the final 0xF0 read-back can
    // notice the mismatch.
    link.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
      if (r.opcode != 0x1F) return std::nullopt;
      return halvik::vx3600::emu::encodeAck(r.opcode, r.sequence, 0, false);
    };
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { link.write("HV1"); }, "序列号读回不一致，请重新连接检查实际值"));
  }
}

// -------------------------------------------------------------------- TEDS

halvik::vx3600::TedsImage tedsImage(std::uint32_t serial) {
  // Starts from the emulator's default spec so only the serial number differs between images built
  // here.
  halvik::TedsBridgeWriteSpec sheet = EmulatorConfig::defaultTedsSpec();
  sheet.serialNumber = serial;
  return halvik::vx3600::encodeTedsBridgeImage(sheet);
}

// A full image is 128 bytes: sixteen 0x37 writes of 8 bytes each, then one 0x38 burn, then three
// verification requests.
TEST(TedsBurn, WritesChunksBurnsAndReadsBack) {
  Rig rig;
  rig.connect();
  const auto image = tedsImage(777001);
  const std::size_t mark = rig.mark();
  const halvik::TedsReadout readout = rig.source->writeTeds(image);
  const auto sent = rig.sentSince(mark);
  ASSERT_GE(sent.size(), 17u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    ASSERT_EQ(sent[i].opcode, 0x37);
    // p1 is the byte offset, so chunk i starts at 8·i. Chunk 15 starts at 120.
    EXPECT_EQ(sent[i].p1, 8 * i);
    EXPECT_EQ(sent[i].p2, halvik::vx3600::readU32(image, 8 * i));
    EXPECT_EQ(sent[i].p3, halvik::vx3600::readU32(image, 8 * i + 4));
  }
  // The burn request gives the total length, 128, and the CRC of the whole image, so the device
  // can check what it received.
  EXPECT_EQ(sent[16].opcode, 0x38);
  EXPECT_EQ(sent[16].p1, 128u);
  EXPECT_EQ(sent[16].p2, halvik::vx3600::portableCrc(image));
  EXPECT_EQ(sent[16].p3, 0u);
  const auto ops = opcodes(sent);
  // After the burn come 0x05 and two 0x36 requests. These are the read-back that produced readout.
  EXPECT_EQ(std::vector<std::uint8_t>(ops.begin() + 17, ops.end()), (std::vector<std::uint8_t>{0x05, 0x36, 0x36}));
  EXPECT_EQ(readout.serialNumber, 777001u);
  EXPECT_TRUE(rig.source->tedsPresent());
  const auto memory = rig.emulator->snapshot().tedsMemory;
  ASSERT_TRUE(memory.has_value());
  // The emulator's memory must start with the image byte for byte.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory->begin()));
}

// A 32-byte block is one burn unit and counts as a valid length.
TEST(TedsBurn, OneBlockOverwritesOnlyTheStartOfTheMemory) {
  Rig rig;
  rig.connect();
  const auto image = tedsImage(5);
  const std::span<const std::uint8_t> block(image.data(), 32);
  rig.source->writeTeds(block);
  const auto memory = *rig.emulator->snapshot().tedsMemory;
  const auto original = EmulatorConfig::defaultTedsMemory();
  EXPECT_TRUE(std::equal(block.begin(), block.end(), memory.begin()));
  // Bytes 32 onward must still equal the default memory, so a short burn does not clear the rest.
  EXPECT_TRUE(std::equal(original.begin() + 32, original.end(), memory.begin() + 32));
}

// logic selects logic_error, which means the firmware is too old. Otherwise the case expects
// invalid_argument, which means the length is bad.
struct BurnRefusal {
  const char* name;
  FirmwareVersion firmware;
  std::size_t bytes;
  bool logic;
  const char* message;
};

class TedsBurnRefusals : public ::testing::TestWithParam<BurnRefusal> {};

TEST_P(TedsBurnRefusals, NothingIsSent) {
  const BurnRefusal& c = GetParam();
  Rig rig(firmwareConfig(c.firmware.major, c.firmware.minor, c.firmware.patch));
  rig.connect();
  // The byte value is arbitrary; only the length matters for the length cases.
  const std::vector<std::uint8_t> image(c.bytes, 0x11);
  const std::size_t mark = rig.mark();
  if (c.logic) {
    EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->writeTeds(image); }, c.message));
  } else {
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->writeTeds(image); }, c.message));
  }
  // Every refusal happens before any request is sent.
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

// Lengths must be multiples of 32 from 32 to 128. 40 is not a multiple, 0 is below 32 and 160 is
// above 128. Firmware 0.17.17 is refused even with a valid 96-byte image.
INSTANTIATE_TEST_SUITE_P(
    Cases, TedsBurnRefusals,
    ::testing::Values(
        BurnRefusal{"Fw0_17_17", {0, 17, 17}, 96, true, "烧写 TEDS 需要 VX3600 固件 0.17.18 及以上版本"},
        BurnRefusal{"FortyBytes", {0, 17, 18}, 40, false, "TEDS 烧写数据长度须为 32 至 128 字节且为 32 字节整数倍"},
        BurnRefusal{"Empty", {1, 0, 3}, 0, false, "TEDS 烧写数据长度须为 32 至 128 字节且为 32 字节整数倍"},
        BurnRefusal{"Over128", {1, 0, 3}, 160, false, "TEDS 烧写数据长度须为 32 至 128 字节且为 32 字节整数倍"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TedsBurn, ReadBackAndDeviceFailures) {
  {
    // The burn is acknowledged but the memory keeps its old content.
    Rig rig;
    rig.connect();
    // Acknowledging 0x38 without running the emulator's burn leaves the old memory in place, so
    // the read-back catches the difference.
    rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
      if (r.opcode != 0x38) return std::nullopt;
      return halvik::vx3600::emu::encodeAck(r.opcode, r.sequence, 0, false);
    };
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->writeTeds(tedsImage(42)); }, "TEDS 烧写后回读校验不一致"));
  }
  {
    EmulatorConfig config = firmwareConfig(1, 0, 3);
    // With no TEDS memory the emulator refuses the first chunk write. Command 55 in the message is
    // 0x37 in decimal, and 6 is the error code.
    config.tedsMemory.reset();
    Rig rig(config);
    rig.connect();
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->writeTeds(tedsImage(42)); },
                                               "VX3600 拒绝命令 55，错误码 6"));
  }
  {
    Rig rig;
    rig.connect();
    // While acquiring, writeTeds refuses with a logic_error before sending anything.
    rig.source->start();
    EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->writeTeds(tedsImage(42)); }, "请先停止采集再烧写 TEDS"));
  }
}

// -------------------------------------------------------------- excitation

TEST(CalibrationExcitation, SwitchesAndChecksTheStatus) {
  // Each switch sends 0x07, with p1 = 1 for on, and then reads status with 0x06 to confirm the new
  // state.
  Rig rig;
  rig.connect();
  std::size_t mark = rig.mark();
  rig.source->setCalibrationExcitation(true);
  auto sent = rig.sentSince(mark);
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x07, 0x06}));
  EXPECT_EQ(sent[0].p1, 1u);
  EXPECT_TRUE(rig.emulator->snapshot().excitationOn);
  rig.source->setCalibrationExcitation(false);
  EXPECT_FALSE(rig.emulator->snapshot().excitationOn);

  // This ack leaves the emulator's excitation off, so the status read after 0x07 disagrees with
  // the request, and the source throws.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x07) return std::nullopt;
    return halvik::vx3600::emu::encodeAck(r.opcode, r.sequence, 0, false);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->setCalibrationExcitation(true); },
                                             "激励开关读回不一致，请检查设备状态"));
  // The intercept is cleared so start() below talks to the real emulator.
  rig.tap->intercept = nullptr;

  rig.source->start();
  mark = rig.mark();
  // While acquiring, excitation cannot be switched on its own, and nothing is sent.
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->setCalibrationExcitation(false); },
                                           "请先停止采集再单独控制激励"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

// stopCalibrationCapture(true) returns true when it stopped with 0x2E and the status confirmed
// excitation still on.
TEST(CalibrationCapture, StopKeepingTheExcitation) {
  Rig rig;
  rig.connect();
  rig.source->start();
  // Samples must arrive first, so the stop below ends a capture that is really streaming.
  ASSERT_FALSE(rig.readSamples(10).empty());
  std::size_t mark = rig.mark();
  EXPECT_TRUE(rig.source->stopCalibrationCapture(true));
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x2E, 0x06}));
  auto snap = rig.emulator->snapshot();
  EXPECT_FALSE(snap.acquiring);
  EXPECT_TRUE(snap.excitationOn);
  EXPECT_TRUE(rig.source->read().empty());  // no longer streaming

  // The next capture starts without switching the excitation on again.
  mark = rig.mark();
  rig.source->start();
  // The restart sends 0x06, 0x2F and 0x01 with no 0x07, because the status reply shows excitation
  // already on.
  EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x06, 0x2F, 0x01}));
  ASSERT_FALSE(rig.readSamples(10).empty());

  mark = rig.mark();
  // With false, the stop starts with 0x02, and excitation is switched off with 0x07, confirmed by
  // 0x06. The method returns false.
  EXPECT_FALSE(rig.source->stopCalibrationCapture(false));
  const auto sent = opcodes(rig.sentSince(mark));
  // Only the first and last two opcodes are fixed; the number of requests between them is not
  // checked.
  EXPECT_EQ(sent.front(), 0x02);
  EXPECT_EQ(std::vector<std::uint8_t>(sent.end() - 2, sent.end()), (std::vector<std::uint8_t>{0x07, 0x06}));
  snap = rig.emulator->snapshot();
  EXPECT_FALSE(snap.acquiring);
  EXPECT_FALSE(snap.excitationOn);
}

// Firmware 0.17.10 cannot keep excitation, so the call returns false and excitation ends up off
// instead of throwing.
TEST(CalibrationCapture, KeepingNeedsElectricalFirmwareAndAConfirmingStatus) {
  Rig old(firmwareConfig(0, 17, 10));
  old.connect();
  old.source->start();
  EXPECT_FALSE(old.source->stopCalibrationCapture(true));
  EXPECT_FALSE(old.emulator->snapshot().excitationOn);

  Rig rig;
  rig.connect();
  rig.source->start();
  // An instrument that acknowledges the stop but switches the bridge off.
  rig.tap->intercept = [emu = rig.emulator](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x2E) return std::nullopt;
    emu->hostWrite(halvik::vx3600::command(0x02, 60000));
    emu->hostRead();
    return halvik::vx3600::emu::encodeAck(r.opcode, r.sequence, 0, false);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->stopCalibrationCapture(true); },
                                             "保留激励停采后的状态读回不一致"));
}

// -------------------------------------------------------- electrical table

// The factory table moved by a small offset, so that the new content is recognisable.
std::array<ElectricalBank, 2> newBanks(std::int32_t shiftNanovolts = 250) {
  // Bank contents are the emulator defaults at table sequence 7, so a successful commit is
  // expected to raise the sequence to 8.
  std::array<ElectricalBank, 2> banks = EmulatorConfig::defaultElectricalBanks(halvik::vx3600::emu::ConverterModel{}, 7);
  for (ElectricalBank& bank : banks) {
    // Only the second member of each point moves. The first members stay as the defaults.
    for (auto& point : bank.points) point.second += shiftNanovolts;
  }
  return banks;
}

// The write order is: read bank 0 (0x2C), 0x28, then for each bank a 0x29 header and five 0x2A
// points, then the 0x2B commit. Commit polling and the final read of bank 1 follow.
TEST(ElectricalTable, WritesPollsTheCommitAndAdoptsTheReadBack) {
  Rig rig;
  rig.connect();
  const auto banks = newBanks();
  const std::size_t mark = rig.mark();
  rig.source->writeElectricalBanks(banks);
  const auto sent = rig.sentSince(mark);

  const std::vector<std::uint8_t> expected{0x2C, 0x28, 0x29, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A,
                                           0x29, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2B};
  // Two is the minimum extra: at least one bank-0 poll and the closing bank-1 read.
  ASSERT_GT(sent.size(), expected.size() + 2);
  const auto ops = opcodes(sent);
  EXPECT_EQ(std::vector<std::uint8_t>(ops.begin(), ops.begin() + 15), expected);
  // Then bank 0 until the commit is done (the emulator shows it in progress at first), then bank 1.
  const std::vector<SentRequest> polls(sent.begin() + 15, sent.end() - 1);
  ASSERT_GE(polls.size(), 2u);
  for (const SentRequest& poll : polls) {
    EXPECT_EQ(poll.opcode, 0x2C);
    EXPECT_EQ(poll.p1, 0u);
  }
  EXPECT_EQ(sent.back().opcode, 0x2C);
  EXPECT_EQ(sent.back().p1, 1u);
  // The driver sleeps 30 ms between polls but not after the last one, so n polls give n−1 sleeps.
  EXPECT_EQ(rig.tap->sleeps, std::vector<std::chrono::milliseconds>(polls.size() - 1, 30ms));
  EXPECT_EQ(sent[0].p1, 0u);
  EXPECT_EQ(sent[1].p1, 1u);
  // Header p1 packs the point count into bits 8 and up, and the bank index into the low byte. For
  // bank 0 with five points that is 0x500.
  EXPECT_EQ(sent[2].p1, (5u << 8) | 0u);
  EXPECT_EQ(sent[2].p2, banks[0].rateMillihertz);
  EXPECT_EQ(sent[2].p3, banks[0].conditionWord);
  EXPECT_EQ(sent[4].p1, 1u);
  // The point values are signed, so they travel as raw 32-bit words and are cast back for the
  // comparison.
  EXPECT_EQ(static_cast<std::int32_t>(sent[4].p2), banks[0].points[1].first);
  EXPECT_EQ(static_cast<std::int32_t>(sent[4].p3), banks[0].points[1].second);
  // Bank 1's header has the same count, 5, and low byte 1.
  EXPECT_EQ(sent[8].p1, (5u << 8) | 1u);
  // Point p1 packs bank·256 plus point index. sent[13] is the fifth point of bank 1, so 256 + 4.
  EXPECT_EQ(sent[13].p1, 256u + 4u);

  const auto stored = rig.emulator->snapshot().electricalBanks;
  // The emulator committed sequence 8, one above the default 7.
  EXPECT_EQ(stored[0].tableSequence, 8u);
  EXPECT_EQ(stored[1].points, banks[1].points);
  EXPECT_EQ(rig.source->electricalTable()[0].tableSequence, 8u);
  const auto voltage = rig.source->channels()[1];
  // The voltage channel's scale id ends with the adopted table sequence, so it changes from /7 to
  // /8.
  EXPECT_EQ(voltage.scale.id, "firmware-electrical-v1/8");
  ASSERT_TRUE(voltage.electrical.has_value());
  EXPECT_EQ(voltage.electrical->tableSequence, 8u);
  EXPECT_DOUBLE_EQ(voltage.electrical->points[0].value, banks[1].points[0].second / 1000.0);  // 4800 Hz: bank 1
}

struct CommitFailure {
  const char* name;
  // Sets up the fault on the connected rig before the write starts.
  std::function<void(Rig&)> arrange;
  std::string message;
};

class ElectricalFailure : public ::testing::TestWithParam<CommitFailure> {};

// Every failure must send 0x2D last. The source must keep table sequence 7 and the old scale id.
TEST_P(ElectricalFailure, EndsWithTheAbortAndKeepsTheOldTable) {
  Rig rig;
  rig.connect();
  GetParam().arrange(rig);
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->writeElectricalBanks(newBanks()); }, GetParam().message));
  const auto sent = opcodes(rig.sentSince(mark));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 0x2D);
  EXPECT_EQ(rig.source->electricalTable()[0].tableSequence, 7u);
  EXPECT_EQ(rig.source->channels()[1].scale.id, "firmware-electrical-v1/7");
}

// Messages name the refused command in decimal: 42 is 0x2A (a point write), 43 is 0x2B (the
// commit).
INSTANTIATE_TEST_SUITE_P(
    Cases, ElectricalFailure,
    ::testing::Values(
        CommitFailure{"SequenceUnchanged",
                      [](Rig& r) {
                        // The commit completes but the sequence stays at 7, so the new table is
                        // never confirmed.
                        r.emulator->setElectricalCommitFault(halvik::vx3600::emu::ElectricalCommitFault::KeepsSequence);
                      },
                      "设备电气表提交未确认，请重新读回检查"},
        CommitFailure{"NeverCompletes",
                      [](Rig& r) {
                        // The commit never leaves its in-progress state, so polling runs until the
                        // deadline.
                        r.emulator->setElectricalCommitFault(halvik::vx3600::emu::ElectricalCommitFault::NeverCompletes);
                      },
                      "设备电气表提交未确认，请重新读回检查"},
        CommitFailure{"PointRefused", [](Rig& r) { r.emulator->refuseOpcode(0x2A, 2, 1); }, "VX3600 拒绝命令 42，错误码 2"},
        CommitFailure{"CommitRefused", [](Rig& r) { r.emulator->refuseOpcode(0x2B, 4, 1); },
                      "VX3600 拒绝命令 43，错误码 4"},
        // A refused abort changes nothing about the error reported.
        CommitFailure{"CommitAndAbortRefused",
                      [](Rig& r) {
                        r.emulator->refuseOpcode(0x2B, 4, 1);
                        // The refused 0x2D is still sent last, and the commit's refusal remains
                        // the reported error.
                        r.emulator->refuseOpcode(0x2D, 3, 1);
                      },
                      "VX3600 拒绝命令 43，错误码 4"},
        // The instrument confirms a new sequence but reports other points.
        CommitFailure{"OtherContent",
                      [](Rig& r) {
                        // The intercept replaces bank reads only after 0x2B has been seen. The
                        // first 0x2C read before the write still reaches the emulator.
                        r.tap->intercept = [committed = false](const SentRequest& q) mutable -> std::optional<Bytes> {
                          if (q.opcode == 0x2B) committed = true;
                          if (q.opcode != 0x2C || !committed) return std::nullopt;
                          // A 900 nV shift instead of 250 gives the right sequence but different
                          // points, so only the content comparison fails.
                          ElectricalBank bank = newBanks(900)[q.p1];
                          bank.tableSequence = 8;
                          return halvik::vx3600::emu::encodeElectricalBank(bank);
                        };
                      },
                      "电气表写入后读回内容不一致"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each poll sleep advances emulator time. At 30 ms per sleep, four seconds take about 133 sleeps,
// well over the 100 checked.
TEST(ElectricalTable, NeverCompletingCommitIsPolledForFourSeconds) {
  Rig rig;
  rig.connect();
  rig.emulator->setElectricalCommitFault(halvik::vx3600::emu::ElectricalCommitFault::NeverCompletes);
  const auto before = rig.emulator->now();
  EXPECT_THROW(rig.source->writeElectricalBanks(newBanks()), std::runtime_error);
  EXPECT_GE(rig.emulator->now() - before, 4s);
  EXPECT_GE(rig.tap->sleeps.size(), 100u);  // 30 ms apart
}

TEST(ElectricalTable, RefusedBeforeAnythingIsSent) {
  // Firmware 0.17.10 is outside the 0.17.11 to 0.17.12 range, so the write is refused without any
  // request.
  Rig old(firmwareConfig(0, 17, 10));
  old.connect();
  std::size_t mark = old.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { old.source->writeElectricalBanks(newBanks()); },
                                           "写入电气表需要停止采样并使用固件0.17.11或0.17.12"));
  EXPECT_TRUE(old.sentSince(mark).empty());

  Rig rig;
  rig.connect();
  auto invalid = newBanks();
  // A gain of 16 fails validation with invalid_argument before anything is sent, even on supported
  // firmware.
  invalid[1].gain = 16;
  mark = rig.mark();
  EXPECT_THROW(rig.source->writeElectricalBanks(invalid), std::invalid_argument);
  EXPECT_TRUE(rig.sentSince(mark).empty());

  // Acquisition alone triggers the same logic_error as old firmware, again with nothing sent.
  rig.source->start();
  mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->writeElectricalBanks(newBanks()); },
                                           "写入电气表需要停止采样并使用固件0.17.11或0.17.12"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

}  // namespace
}  // namespace driver_test
