// The connection handshake, the descriptors it builds, the portable record read and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "core/scale_model.h"
#include "driver_rig.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/portable_image.h"

namespace driver_test {
namespace {

using halvik::ChannelDescriptor;
using halvik::MeasurementType;
using halvik::SampleRate;
using halvik::vx3600::DeviceStatus;
using halvik::vx3600::PortableImage;
using halvik::vx3600::emu::PortablePage;

// The device id the default emulator connects as; channel, converter and clock ids are all built
// beneath it.
const std::string kDevice = "vx3600/VX3600-0042";

// A three-point record that is encoded into emulator images and page replies; its decoded fields
// are checked after connect.
halvik::PortableLoadingCalibration sampleRecord() {
  halvik::PortableLoadingCalibration record;
  record.points = {{-500.0, -5.0}, {0.0, 0.0}, {1000.0, 10.0}};
  record.sensor = {4, 2.0, 100.0, true};
  record.sensorSerial = "SN-15";
  record.scaleId = "multipoint/abc";
  record.electricalTableId = 7;
  record.gain = 32;
  record.direction = 2;
  record.wiring = 1;
  record.ratiometric = true;
  record.boundToInstrument = true;
  return record;
}

// Status reply of an idle, configured instrument, for intercepted status reads.
DeviceStatus idleStatus() {
  // An idle, ready status with nonzero gain and rate; each refusal case changes exactly one field
  // of it.
  DeviceStatus s;
  s.adcReady = true;
  s.ratiometric = true;
  s.gain = 32;
  s.rateMillihertz = 4800000;
  return s;
}

TEST(Connection, HandshakeAsksInOrderWithSequencesFromOne) {
  Rig rig;
  rig.connect();
  const auto sent = rig.sentSince(0);
  // Identity first, then measurement type, status, sensor, the two electrical banks (p1 0 and 1)
  // and portable page 0. The refusal cases stop at these same points.
  EXPECT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0xF0, 0x35, 0x06, 0x15, 0x2C, 0x2C, 0x33}));
  // Sequence numbers start at 1 and rise by one per request.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].sequence, i + 1);
  EXPECT_EQ(sent[4].p1, 0u);
  EXPECT_EQ(sent[5].p1, 1u);
  EXPECT_EQ(sent[6].p1, 0u);  // page 0 says no record is stored
  EXPECT_FALSE(rig.source->portableCalibration().has_value());
  // The identity comes from the emulator's reply and is also used in the device name and the
  // voltage channel's serial.
  EXPECT_EQ(rig.source->identity().deviceSerial, "HV36A0042");
}

TEST(Connection, AdcChannelDescribesTheInstrument) {
  Rig rig;
  rig.connect();
  const ChannelDescriptor adc = rig.source->channels().at(0);
  EXPECT_EQ(adc.id, kDevice + "/ch1");
  EXPECT_EQ(adc.label, "AI1");
  EXPECT_EQ(adc.deviceId, kDevice);
  EXPECT_EQ(adc.deviceName, "VX3600 · /dev/ttyACM0 · SN HV36A0042");
  EXPECT_EQ(adc.converterId, kDevice + "/adc");
  EXPECT_EQ(adc.clockId, kDevice + "/clock");
  EXPECT_EQ(adc.inputKind, halvik::InputKind::Bridge);
  // 4800000 millihertz is reported reduced as 4800/1.
  EXPECT_EQ(adc.settings.sampleRate, (SampleRate{4800, 1}));
  EXPECT_EQ(adc.settings.gain, 32);
  EXPECT_TRUE(adc.settings.ratiometric);

  // All 15 rates are listed in ascending order, each as millihertz over 1000.
  const std::uint64_t mhz[] = {2500,    5000,    10000,   20000,    50000,    60000,    100000,  400000,
                               1200000, 2400000, 4800000, 7200000, 14400000, 19200000, 38400000};
  ASSERT_EQ(adc.supportedRates.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(adc.supportedRates[i].numerator, mhz[i]);
    EXPECT_EQ(adc.supportedRates[i].denominator, 1000u);
  }

  EXPECT_EQ(adc.sensor.name, "手动配置传感器");
  EXPECT_EQ(adc.sensor.serialNumber, "20240117");
  EXPECT_EQ(adc.sensor.unitSymbol, "N");
  ASSERT_TRUE(adc.sensor.bridge.has_value());
  EXPECT_EQ(adc.sensor.bridge->unit, 4);
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->sensitivity, 2.0);
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->range, 1000.0);
  EXPECT_TRUE(adc.sensor.bridge->configured);
  EXPECT_EQ(adc.excitationVoltage, 5.0);
  ASSERT_TRUE(adc.measurement.has_value());
  EXPECT_EQ(adc.measurement->current, MeasurementType::Bridge);
  EXPECT_EQ(adc.measurement->supported, std::vector<MeasurementType>{MeasurementType::Bridge});
  // With an electrical table at the channel's gain the nameplate works on the companion voltage.
  EXPECT_EQ(adc.scale.id, halvik::kElectricalNameplateScaleId);
  EXPECT_TRUE(adc.scale.electricalInput);
  EXPECT_TRUE(adc.calibrated);
}

TEST(Connection, VoltageChannelFollowsTheAdcChannelAndTheBankOfItsRate) {
  Rig rig;
  rig.connect();
  const auto list = rig.source->channels();
  // Exactly two channels: the ADC input and the derived voltage channel that follows it.
  ASSERT_EQ(list.size(), 2u);
  const ChannelDescriptor& adc = list[0];
  const ChannelDescriptor& v = list[1];
  EXPECT_EQ(v.id, kDevice + "/ch1/voltage");
  EXPECT_EQ(v.label, "固件校准电压");
  EXPECT_EQ(v.deviceId, adc.deviceId);
  EXPECT_TRUE(v.derived);
  EXPECT_TRUE(v.electricalVoltage);
  EXPECT_TRUE(v.electricalRateIndependent);
  EXPECT_TRUE(v.electricalTableComplete);
  EXPECT_FALSE(v.measurement.has_value());
  EXPECT_EQ(v.sensor.id, "firmware-electrical");
  EXPECT_EQ(v.sensor.name, "设备电气标定");
  EXPECT_EQ(v.sensor.serialNumber, "HV36A0042");
  EXPECT_EQ(v.sensor.unitSymbol, "µV");
  EXPECT_FALSE(v.sensor.bridge.has_value());
  EXPECT_EQ(v.scale.id, "firmware-electrical-v1/7");
  EXPECT_DOUBLE_EQ(v.scale.factor, 0.001);
  EXPECT_TRUE(v.scale.enabled);
  // The derived channel shares the ADC channel's rate rather than having its own.
  EXPECT_EQ(v.settings.sampleRate, adc.settings.sampleRate);

  // 4800 Hz uses bank 1; its points come back as codes and microvolts.
  const auto bank1 = rig.emulator->snapshot().electricalBanks[1];
  ASSERT_TRUE(v.electrical.has_value());
  EXPECT_EQ(v.electrical->rateMillihertz, bank1.rateMillihertz);
  EXPECT_EQ(v.electrical->tableSequence, 7u);
  EXPECT_EQ(v.electrical->gain, 32);
  EXPECT_FALSE(v.electrical->mode);
  ASSERT_EQ(v.electrical->points.size(), bank1.points.size());
  for (std::size_t i = 0; i < bank1.points.size(); ++i) {
    // Raw codes are divided by 256 and raw values by 1000; for example, a stored code 2560 becomes
    // input 10.0.
    EXPECT_DOUBLE_EQ(v.electrical->points[i].input, bank1.points[i].first / 256.0);
    EXPECT_DOUBLE_EQ(v.electrical->points[i].value, bank1.points[i].second / 1000.0);
  }

  // A slow rate switches the profile to bank 0.
  halvik::InputSettings slow = adc.settings;
  slow.sampleRate = SampleRate{10000, 1000};
  // The configure readback rebuilds the derived channel's profile without a reconnect.
  rig.source->configure(adc.id, slow);
  const auto after = rig.source->channels()[1];
  ASSERT_TRUE(after.electrical.has_value());
  EXPECT_EQ(after.electrical->rateMillihertz, rig.emulator->snapshot().electricalBanks[0].rateMillihertz);
  EXPECT_TRUE(after.electrical->mode);
  EXPECT_EQ(after.settings.sampleRate, slow.sampleRate);
}

TEST(Connection, UnconfiguredNameplateLeavesRawCodes) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // An unconfigured nameplate with serial 0 is reported as serial "unknown", raw counts, a
  // disabled scale and not calibrated.
  config.nameplate.configured = false;
  config.nameplate.serialNumber = 0;
  Rig rig(config);
  rig.connect();
  const ChannelDescriptor adc = rig.source->channels()[0];
  EXPECT_EQ(adc.sensor.name, "未设置传感器参数");
  EXPECT_EQ(adc.sensor.serialNumber, "unknown");
  EXPECT_EQ(adc.sensor.unitSymbol, "count");
  EXPECT_EQ(adc.scale.id, halvik::kRawUnconfiguredScaleId);
  EXPECT_FALSE(adc.scale.enabled);
  EXPECT_FALSE(adc.calibrated);
}

TEST(Connection, WithoutBankZeroTheNameplateScaleIsRatiometric) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // Every bank is emptied with sequence 0. The sequences still match, so connect succeeds, but
  // there is no electrical profile.
  for (auto& bank : config.electricalBanks) {
    bank = halvik::vx3600::ElectricalBank{};
    bank.tableSequence = 0;
  }
  Rig rig(config);
  rig.connect();
  const auto list = rig.source->channels();
  EXPECT_FALSE(list[1].electrical.has_value());
  EXPECT_FALSE(list[1].electricalTableComplete);
  EXPECT_EQ(list[0].scale.id, halvik::kRatiometricNameplateScaleId);
}

TEST(Connection, DuplicateUsbIdentityAppendsTheSerialInHex) {
  Rig rig;
  // The second argument marks the USB identity as duplicated, which adds the serial under "/sn/"
  // to every id.
  rig.connect(defaultEndpoint(), true);
  const std::string device = kDevice + "/sn/485633364130303432";  // "HV36A0042"
  EXPECT_EQ(rig.source->channels()[0].deviceId, device);
  EXPECT_EQ(rig.source->channels()[0].id, device + "/ch1");

  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // An empty serial cannot tell duplicates apart, so connect fails; without the duplicate flag the
  // same config connects.
  config.deviceSerial = "";
  Rig blank(config);
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { blank.connect(defaultEndpoint(), true); },
                                             "USB身份重复的采集器须先设置不同的设备序列号"));
  Rig single(config);
  EXPECT_NO_THROW(single.connect(defaultEndpoint(), false));
}

TEST(Connection, RefusalsDuringTheHandshake) {
  using Setup = std::function<void(Rig&)>;
  struct Case {
    const char* label;
    Setup setup;
    std::string message;
    std::vector<std::uint8_t> sent;  // everything the Source sent before giving up
  };
  // Returns a setup that makes the tap answer every status read with the given status, so the
  // emulator's own status is bypassed.
  const auto statusReply = [](DeviceStatus s) {
    return [s](Rig& rig) {
      rig.tap->intercept = [s](const SentRequest& r) -> std::optional<Bytes> {
        if (r.opcode != 0x06) return std::nullopt;
        return halvik::vx3600::emu::encodeStatus(s);
      };
    };
  };
  DeviceStatus acquiring = idleStatus();
  acquiring.acquiring = true;
  DeviceStatus noRate = idleStatus();
  noRate.rateMillihertz = 0;
  DeviceStatus noGain = idleStatus();
  noGain.gain = 0;

  // The sent lists show where each check sits: identity after 0xF0, measurement type after 0x35,
  // status after 0x06, and the bank sequence comparison after both bank reads.
  const Case cases[] = {
      {"maker differs", [](Rig& r) { r.emulator->setWrongIdentity(std::pair<std::string, std::string>{"VX3600", "ACME"}); },
       "设备身份不是 HALVIK VX3600，连接已取消", {0xF0}},
      {"model differs", [](Rig& r) { r.emulator->setWrongIdentity(std::pair<std::string, std::string>{"VX3601", "HALVIK"}); },
       "设备身份不是 HALVIK VX3600，连接已取消", {0xF0}},
      {"not bridge", [](Rig& r) { r.emulator = std::make_shared<Emulator>([] {
         EmulatorConfig c = firmwareConfig(1, 0, 3);
         c.measurementCurrent = 0;
         c.measurementMask = 0x0009;
         return c;
       }()); },
       "VX3600 当前测量类型与桥路采样协议不一致", {0xF0, 0x35}},
      {"streaming for another session", statusReply(acquiring), "设备正在采集，请先在原会话停止后重新连接",
       {0xF0, 0x35, 0x06}},
      {"ADC ready, rate 0", statusReply(noRate), "VX3600 返回无效采集配置", {0xF0, 0x35, 0x06}},
      {"ADC ready, gain 0", statusReply(noGain), "VX3600 返回无效采集配置", {0xF0, 0x35, 0x06}},
      {"ADC not ready", [](Rig& r) { r.emulator->setAdcReady(false); },
       "VX3600 ADC未就绪，返回无效采集配置；请检查ADS1263通信和供电", {0xF0, 0x35, 0x06}},
      {"bank sequences differ", [](Rig& r) { r.emulator = std::make_shared<Emulator>([] {
         EmulatorConfig c = firmwareConfig(1, 0, 3);
         c.electricalBanks[1].tableSequence = 8;
         return c;
       }()); },
       "设备电气标定双组序号不一致", {0xF0, 0x35, 0x06, 0x15, 0x2C, 0x2C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    // The setup runs before connect, so the emulator replacements and the tap changes are in place
    // for the whole handshake.
    c.setup(rig);
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.connect(); }, c.message));
    EXPECT_EQ(opcodes(rig.sentSince(0)), c.sent);
    // No failed handshake leaves the instrument acquiring.
    EXPECT_FALSE(rig.emulator->snapshot().acquiring);
  }
}

TEST(Connection, InconsistentElectricalTableIsRefused) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // This is refused with invalid_argument, unlike the runtime_error of the other handshake
  // failures.
  config.electricalBanks[1].gain = 16;  // both banks must be at gain 32
  Rig rig(config);
  EXPECT_THROW(rig.connect(), std::invalid_argument);
}

TEST(Connection, ElectricalBankReads) {
  Rig rig;
  rig.connect();
  const auto bank = rig.source->readElectricalBank(1);
  EXPECT_EQ(bank.bank, 1);
  EXPECT_EQ(bank.tableSequence, 7u);
  const std::string refused = "请停止采样；设备电气表需要固件0.17.11或0.17.12";
  // Only banks 0 and 1 exist; bank 2, a read while streaming and old firmware all get this same
  // message.
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->readElectricalBank(2); }, refused));
  rig.source->start();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->readElectricalBank(0); }, refused));
  rig.source->stop();

  // The instrument answers with the other bank.
  rig.tap->intercept = [&](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x2C) return std::nullopt;
    auto other = rig.emulator->snapshot().electricalBanks[1 - r.p1];
    other.bank = static_cast<std::uint8_t>(1 - r.p1);
    return halvik::vx3600::emu::encodeElectricalBank(other);
  };
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->readElectricalBank(0); }, "电气表读回组号不一致"));

  Rig old(firmwareConfig(0, 17, 10));
  old.connect();
  const std::size_t mark = old.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { old.source->readElectricalBank(0); }, refused));
  // On firmware 0.17.10 the refusal comes before any request.
  EXPECT_TRUE(old.sentSince(mark).empty());
}

TEST(Connection, MissingTransportIsRefused) {
  EXPECT_TRUE(throwsWith<std::invalid_argument>([] { Source(nullptr, defaultEndpoint(), false); },
                                                "VX3600 transport is required"));
}

TEST(Connection, StoredPortableRecordIsReadAndDecoded) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  config.portableImage = halvik::vx3600::encodePortableCalibration(sampleRecord());
  config.portableSequence = 5;
  Rig rig(config);
  rig.connect();
  const auto sent = rig.sentSince(0);
  // Nine requests: the six handshake reads plus pages 0, 1 and 2 of the stored record.
  ASSERT_EQ(opcodes(sent).size(), 9u);
  EXPECT_EQ(sent[6].p1, 0u);
  EXPECT_EQ(sent[7].p1, 1u);
  EXPECT_EQ(sent[8].p1, 2u);
  const auto cached = rig.source->portableCalibration();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->scaleId, "multipoint/abc");
  EXPECT_EQ(cached->sensorSerial, "SN-15");
  ASSERT_EQ(cached->points.size(), 3u);
  EXPECT_DOUBLE_EQ(cached->points[2].value, 10.0);

  // Below 0.17.13 the record is not asked for.
  Rig old(firmwareConfig(0, 17, 12));
  old.connect();
  EXPECT_EQ(opcodes(old.sentSince(0)), (std::vector<std::uint8_t>{0xF0, 0x35, 0x06, 0x15, 0x2C, 0x2C}));
  EXPECT_FALSE(old.source->portableCalibration().has_value());
}

// Page p of a stored image as a correct instrument sends it, and edits of it.
struct PortablePages {
  PortableImage image = halvik::vx3600::encodePortableCalibration(sampleRecord());
  // The CRC of the whole image, which every page repeats.
  std::uint32_t imageCrc = halvik::vx3600::portableCrc(image);

  // Page p as a stored, committed record with sequence 5 sends it, carrying the 96-byte slice
  // starting at 96 × p; page 1, for example, carries bytes 96 to 191.
  PortablePage page(std::uint8_t p) const {
    PortablePage pg;
    pg.page = p;
    pg.present = true;
    pg.commitState = 2;
    pg.sequence = 5;
    pg.imageCrc = imageCrc;
    std::copy_n(image.begin() + 96 * p, 96, pg.data.begin());
    return pg;
  }
  static Bytes encode(const PortablePage& p) { return halvik::vx3600::emu::encodePortablePage(p); }
  // Re-signs a page after an edit of its raw bytes.
  static Bytes resign(Bytes bytes) {
    // Writes the CRC of the first 112 bytes at offset 112, so an edited page still passes its own
    // check and fails only on the edited field.
    halvik::vx3600::writeU32(bytes, 112, halvik::vx3600::portableCrc(std::span<const std::uint8_t>(bytes).first(112)));
    return bytes;
  }
};

struct PageCase {
  const char* label;
  std::function<Bytes(const PortablePages&, std::uint8_t)> reply;
  std::string message;
};

// Answers every portable page request with `reply`.
void interceptPages(Rig& rig, const PortablePages& pages, const PageCase& c) {
  // Captures pages by reference, so it must outlive the rig's requests; both callers declare it
  // before the loop. The reply is copied into the lambda.
  rig.tap->intercept = [&pages, reply = c.reply](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x33) return std::nullopt;
    return reply(pages, static_cast<std::uint8_t>(r.p1));
  };
}

TEST(Connection, MalformedPortablePagesEndTheConnection) {
  using P = PortablePages;
  // Each case breaks one field and re-signs, except "page CRC", which flips byte 50 without
  // re-signing. All of them make connect throw.
  const PageCase cases[] = {
      {"page index", [](const P& x, std::uint8_t p) { auto pg = x.page(p); if (p == 1) pg.page = 2; return P::encode(pg); },
       "Invalid portable calibration response"},
      {"present byte 2", [](const P& x, std::uint8_t p) { auto b = P::encode(x.page(p)); b[2] = 2; return P::resign(b); },
       "Invalid portable calibration response"},
      {"commit state 4", [](const P& x, std::uint8_t p) { auto b = P::encode(x.page(p)); b[3] = 4; return P::resign(b); },
       "Invalid portable calibration response"},
      {"reserved word", [](const P& x, std::uint8_t p) { auto b = P::encode(x.page(p)); b[108] = 1; return P::resign(b); },
       "Invalid portable calibration response"},
      {"page CRC", [](const P& x, std::uint8_t p) { auto b = P::encode(x.page(p)); b[50] ^= 0x01; return b; },
       "Invalid portable calibration response"},
  };
  const PortablePages pages;
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    interceptPages(rig, pages, c);
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.connect(); }, c.message));
  }
  // A refused page read is the instrument's answer, not a property of the record.
  Rig refused;
  // Command 51 in the message is 0x33 written in decimal.
  refused.emulator->refuseOpcode(0x33, 3);
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { refused.connect(); }, "VX3600 拒绝命令 51，错误码 3"));
}

// The connection goes on without an unusable record and keeps the reason; nothing else of the
// instrument depends on it.
void expectConnectedWithoutRecord(Rig& rig, const std::string& message) {
  // Connect succeeds; the record is dropped, its reason is kept, and the capability and both
  // channels stay.
  ASSERT_NO_THROW(rig.connect());
  EXPECT_FALSE(rig.source->portableCalibration().has_value());
  ASSERT_TRUE(rig.source->portableRecordFault().has_value());
  EXPECT_EQ(*rig.source->portableRecordFault(), message);
  EXPECT_TRUE(rig.source->supportsPortableCalibration());
  EXPECT_EQ(rig.source->channels().size(), 2u);
}

TEST(Connection, AnUnusablePortableRecordIsSkippedWithItsReason) {
  using P = PortablePages;
  // Pages that each look valid but disagree across the read report a change during readback. A CRC
  // that is consistent but wrong on every page reports a mismatch instead.
  const PageCase cases[] = {
      {"commit failed", [](const P& x, std::uint8_t p) { auto pg = x.page(p); pg.commitState = 3; return P::encode(pg); },
       "Portable calibration device commit failed"},
      {"commit pending", [](const P& x, std::uint8_t p) { auto pg = x.page(p); pg.commitState = 1; return P::encode(pg); },
       "Portable calibration commit is pending"},
      {"pending with no record yet",
       [](const P& x, std::uint8_t p) { auto pg = x.page(p); pg.present = false; pg.commitState = 1; return P::encode(pg); },
       "Portable calibration commit is pending"},
      {"no sequence", [](const P& x, std::uint8_t p) { auto pg = x.page(p); pg.sequence = 0; return P::encode(pg); },
       "Missing portable calibration sequence"},
      {"sequence changed", [](const P& x, std::uint8_t p) { auto pg = x.page(p); if (p == 2) pg.sequence = 6; return P::encode(pg); },
       "Portable calibration changed during readback"},
      {"record vanished", [](const P& x, std::uint8_t p) { auto pg = x.page(p); if (p == 1) pg.present = false; return P::encode(pg); },
       "Portable calibration changed during readback"},
      {"image CRC changed", [](const P& x, std::uint8_t p) { auto pg = x.page(p); if (p == 1) pg.imageCrc ^= 1; return P::encode(pg); },
       "Portable calibration changed during readback"},
      {"image CRC wrong on all pages", [](const P& x, std::uint8_t p) { auto pg = x.page(p); pg.imageCrc ^= 1; return P::encode(pg); },
       "Portable calibration CRC mismatch"},
  };
  const PortablePages pages;
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    interceptPages(rig, pages, c);
    expectConnectedWithoutRecord(rig, c.message);
  }
}

// Stored images whose pages and checksum are consistent but whose content is not a record.
PortableImage damagedImage(const char* how) {
  const std::string kind = how;
  PortableImage image = halvik::vx3600::encodePortableCalibration(sampleRecord());
  if (kind == "zeroed") {
    image.fill(0);
  } else if (kind == "random") {
    // A xorshift generator with a fixed seed, so the "random" image is the same on every run.
    std::uint32_t x = 0x2545F491u;
    for (auto& b : image) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
  } else if (kind == "schema 2") {
    image[0] = 2;
  } else if (kind == "stray byte") {
    // Offset 112 + 16 × 5 = 192.
    image[112 + 16 * 5] = 1;  // an unused point slot
  } else if (kind == "serial unterminated") {
    // Fills bytes 32 to 47 with '7', leaving that field without a terminator.
    std::fill(image.begin() + 32, image.begin() + 48, static_cast<std::uint8_t>('7'));
  }
  return image;
}

TEST(Connection, AStoredImageThatIsNoRecordIsSkippedWithItsReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"zeroed", "Invalid portable calibration schema"},
      {"random", "Invalid portable calibration schema"},
      {"schema 2", "Invalid portable calibration schema"},
      {"stray byte", "Noncanonical portable calibration payload"},
      {"serial unterminated", "Unterminated portable calibration text"},
  };
  for (const auto& [how, message] : cases) {
    SCOPED_TRACE(how);
    EmulatorConfig config = firmwareConfig(1, 0, 3);
    config.portableImage = damagedImage(how);
    Rig rig(config);
    expectConnectedWithoutRecord(rig, message);
  }
  // A good record leaves no reason behind.
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // The same record, undamaged, decodes and clears the fault.
  config.portableImage = halvik::vx3600::encodePortableCalibration(sampleRecord());
  Rig good(config);
  good.connect();
  EXPECT_TRUE(good.source->portableCalibration().has_value());
  EXPECT_FALSE(good.source->portableRecordFault().has_value());
}

TEST(Connection, DestructorSwitchesOffAnExcitationKeptOnAndOtherwiseSendsNothing) {
  {
    Rig rig;
    rig.connect();
    const std::size_t mark = rig.mark();
    // Destroying an idle source with preheat off sends nothing.
    rig.source.reset();
    EXPECT_TRUE(rig.sentSince(mark).empty());
  }
  {
    Rig rig;
    rig.connect();
    // Start then stop with the wish set leaves the excitation on, which the destructor then
    // switches off with a single 0x07 carrying p1 = 0.
    rig.source->setExcitationPreheat(true);
    rig.source->start();
    rig.source->stop();
    ASSERT_TRUE(rig.emulator->snapshot().excitationOn);
    const std::size_t mark = rig.mark();
    rig.source.reset();
    const auto sent = rig.sentSince(mark);
    ASSERT_EQ(opcodes(sent), std::vector<std::uint8_t>{0x07});
    EXPECT_EQ(sent[0].p1, 0u);
    EXPECT_FALSE(rig.emulator->snapshot().excitationOn);
  }
  {
    // Destroyed while streaming with the preheat wish set: a full stop, excitation off.
    Rig rig;
    rig.connect();
    rig.source->setExcitationPreheat(true);
    rig.source->start();
    const std::size_t mark = rig.mark();
    rig.source.reset();
    // Destroyed while streaming, it sends 0x02 then 0x07, not the 0x2E that stop() sends with
    // preheat wished.
    EXPECT_EQ(opcodes(rig.sentSince(mark)), (std::vector<std::uint8_t>{0x02, 0x07}));
    EXPECT_FALSE(rig.emulator->snapshot().acquiring);
    EXPECT_FALSE(rig.emulator->snapshot().excitationOn);
  }
}

}  // namespace
}  // namespace driver_test
