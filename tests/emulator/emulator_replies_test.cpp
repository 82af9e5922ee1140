// Requests and replies: every reply decodes with the host's decoders, and
// every write reads back as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/portable_image.h"
#include "vx3600/protocol/teds.h"
#include "vx3600/protocol/teds_encode.h"

namespace halvik::vx3600::emu::testing {
namespace {

// Builds on Host::quietConfig so that only the firmware triple differs from the quiet defaults.
// The table-driven tests below use it to open one host per firmware row.
EmulatorConfig withFirmware(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  EmulatorConfig config = Host::quietConfig();
  config.firmware = {major, minor, patch};
  return config;
}

// ------------------------------------------------------------------ identity

TEST(EmulatorIdentity, DefaultsDescribeAHalvikVx3600OnFirmware1) {
  // A default-constructed Host uses the emulator's built-in configuration, so these expectations
  // pin down what a fresh device reports before anything is configured.
  Host host;
  // Each reply is decoded with the host's own decoder, so a layout mismatch between emulator and
  // host shows up here and not in the field.
  const Version v = decodeVersion(host.reply(kOpReadVersion));
  EXPECT_EQ(v.model, "VX3600");
  EXPECT_EQ(v.vendor, "HALVIK");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 0);
  EXPECT_FALSE(v.deviceSerial.empty());
  EXPECT_EQ(v.measurementProtocol, 1);
}

// Sets every identity field to a value other than its default, so a field that the emulator
// ignored or hard-coded would fail its check.
TEST(EmulatorIdentity, EveryConfiguredFieldIsReported) {
  EmulatorConfig config = withFirmware(0, 17, 12);
  config.model = "VX3600";
  config.vendor = "HALVIK";
  config.deviceSerial = "ABCDEFGHIJKLMNOPQRSTUVWX";  // the full 24-byte field
  config.versionText = "build 4711";
  config.spare = 9;
  config.measurementProtocol = 0;
  Host host(config);
  const Version v = decodeVersion(host.reply(kOpReadVersion));
  // Comparing through firmwareNumber means major, minor and patch must all match at once: 0.17.12
  // on both sides.
  EXPECT_EQ(firmwareNumber(v), firmwareNumber(0, 17, 12));
  EXPECT_EQ(v.deviceSerial, config.deviceSerial);
  EXPECT_EQ(v.text, "build 4711");
  EXPECT_EQ(v.spare, 9);
  EXPECT_EQ(v.measurementProtocol, 0);
}

TEST(EmulatorIdentity, MeasurementTypesEchoTheRequestSequence) {
  EmulatorConfig config = Host::quietConfig();
  // The mask has three bits set, and the test expects exactly three supported types back, in the
  // order Voltage, Bridge, Digital, with Bridge current.
  config.measurementMask = 0x0109;
  Host host(config);
  host.sequence = 0xFFFE;  // the echo must follow the request, also across the wrap
  // Three requests from 0xFFFE reach the top of the sequence range, and the last one falls after
  // the wrap.
  for (int i = 0; i < 3; ++i) {
    const Frame frame = host.reply(kOpReadMeasurementTypes);
    // The decoder is handed host.lastSequence, the sequence just sent, so a reply that echoes a
    // stale or unwrapped sequence fails to decode.
    const MeasurementCapabilities caps = decodeMeasurementTypes(frame, host.lastSequence, 0);
    EXPECT_EQ(caps.current, MeasurementType::Bridge);
    EXPECT_EQ(caps.supported, (std::vector<MeasurementType>{MeasurementType::Voltage, MeasurementType::Bridge,
                                                            MeasurementType::Digital}));
  }
}

// With measurementProtocol 0 the emulator treats the measurement-types opcode as unknown, not
// merely as empty.
TEST(EmulatorIdentity, MeasurementTypesAreUnknownWithoutTheProtocol) {
  EmulatorConfig config = Host::quietConfig();
  config.measurementProtocol = 0;
  Host host(config);
  EXPECT_EQ(host.refused(kOpReadMeasurementTypes), kErrUnknownOpcode);
}

// ------------------------------------------------------------ configuration

TEST(EmulatorStatus, ReflectsEveryConfigurationChange) {
  EmulatorConfig config = withFirmware(0, 13, 4);  // gain and ratiometric still free
  // Clearing the TEDS memory makes tedsPresent start false, so the attachTeds call at the end can
  // show the flag turning true.
  config.tedsMemory.reset();
  Host host(config);
  DeviceStatus s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_TRUE(s.adcReady);
  EXPECT_FALSE(s.acquiring);
  EXPECT_FALSE(s.tedsPresent);
  EXPECT_EQ(s.rateMillihertz, config.rateMillihertz);

  // Sample-rate values are in millihertz, so 2500 asks for 2.5 Hz. The value is one the settings
  // table marks as accepted.
  host.accepted(kOpSetSampleRate, 2500);
  host.accepted(kOpSetGain, 8);
  // Sending 0 turns ratiometric mode off, and 1 turns excitation on, as the status checks that
  // follow expect.
  host.accepted(kOpSetRatiometric, 0);
  host.accepted(kOpSetExcitation, 1);
  s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_EQ(s.rateMillihertz, 2500u);
  EXPECT_EQ(s.gain, 8);
  EXPECT_FALSE(s.ratiometric);
  EXPECT_TRUE(s.excitationOn);

  host.accepted(kOpStartAcquisition);
  s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_TRUE(s.acquiring);
  // The two checks below show that stopping acquisition also turns excitation off, even though it
  // was switched on separately before the start.
  host.accepted(kOpStopAcquisition);
  s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_FALSE(s.acquiring);
  EXPECT_FALSE(s.excitationOn);

  // A TEDS memory attached to a running emulator shows in the next status read, without building a
  // new host.
  host.emulator->attachTeds(EmulatorConfig::defaultTedsMemory());
  EXPECT_TRUE(decodeStatus(host.reply(kOpReadStatus)).tedsPresent);
}

TEST(EmulatorStatus, AdcNotReadyReportsNoConfigurationAndRefusesStart) {
  Host host;
  // With the ADC not ready, status reports zero for both rate and gain instead of the stored
  // configuration, and starting acquisition is refused as not ready.
  host.emulator->setAdcReady(false);
  const DeviceStatus s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_FALSE(s.adcReady);
  EXPECT_EQ(s.rateMillihertz, 0u);
  EXPECT_EQ(s.gain, 0);
  EXPECT_EQ(host.refused(kOpStartAcquisition), kErrNotReady);
}

// One table row: the firmware to run, a setting opcode with its single parameter, and whether that
// firmware should take it.
struct SettingCase {
  FirmwareVersion firmware;
  std::uint8_t opcode;
  std::uint32_t value;
  bool accepted;
};

class EmulatorSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(EmulatorSettings, AcceptOrRefuseAsTheFirmwareWould) {
  const SettingCase& c = GetParam();
  Host host(withFirmware(c.firmware.major, c.firmware.minor, c.firmware.patch));
  // Status is read both before and after the request, so a refused setting can be shown to leave
  // rate, gain and ratiometric mode exactly as they were.
  const DeviceStatus before = decodeStatus(host.reply(kOpReadStatus));
  const Acknowledgement a = host.ack(c.opcode, c.value);
  EXPECT_EQ(!a.refused(), c.accepted);
  const DeviceStatus after = decodeStatus(host.reply(kOpReadStatus));
  if (!c.accepted) {
    // Every refusal in the table is a parameter refusal. Refusals while busy or for an unknown
    // opcode are covered by their own tests.
    EXPECT_EQ(a.errorCode, kErrBadParameter);
    EXPECT_EQ(after.rateMillihertz, before.rateMillihertz);
    EXPECT_EQ(after.gain, before.gain);
    EXPECT_EQ(after.ratiometric, before.ratiometric);
  } else if (c.opcode == kOpSetSampleRate) {
    EXPECT_EQ(after.rateMillihertz, c.value);
  } else if (c.opcode == kOpSetGain) {
    EXPECT_EQ(after.gain, c.value);
  } else if (c.opcode == kOpSetRatiometric) {
    // For ratiometric mode only the value 1 means on. The rows show that 0 is accepted on firmware
    // 0.13.9, while 2 is refused there.
    EXPECT_EQ(after.ratiometric, c.value == 1);
  }
}

// On 1.0.3 the rates 2500 and 38400000 mHz (2.5 Hz and 38.4 kHz) are accepted, while 16600 and 0
// are refused. Gain 32 is accepted there, but 16 is not, because gain is fixed from 0.14. On
// 0.13.9 gain 16 is accepted and 3 is not. Ratiometric 0 works only on 0.13.9 and is refused from
// 0.14.0 on. Excitation 2 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorSettings,
    ::testing::Values(SettingCase{{1, 0, 3}, kOpSetSampleRate, 2500, true},
                      SettingCase{{1, 0, 3}, kOpSetSampleRate, 38400000, true},
                      SettingCase{{1, 0, 3}, kOpSetSampleRate, 16600, false},  // 16.6 Hz is not offered
                      SettingCase{{1, 0, 3}, kOpSetSampleRate, 0, false},
                      SettingCase{{1, 0, 3}, kOpSetGain, 32, true},
                      SettingCase{{1, 0, 3}, kOpSetGain, 16, false},  // fixed gain from 0.14
                      SettingCase{{0, 13, 9}, kOpSetGain, 16, true},
                      SettingCase{{0, 13, 9}, kOpSetGain, 3, false},
                      SettingCase{{1, 0, 3}, kOpSetRatiometric, 0, false},
                      SettingCase{{0, 14, 0}, kOpSetRatiometric, 0, false},
                      SettingCase{{0, 13, 9}, kOpSetRatiometric, 0, true},
                      SettingCase{{0, 13, 9}, kOpSetRatiometric, 2, false},
                      SettingCase{{1, 0, 3}, kOpSetExcitation, 2, false}));

TEST(EmulatorSettingsWhileAcquiring, ChangesAreRefusedAsBusy) {
  Host host;
  // Once acquisition runs, every listed change is refused as busy, a second start included.
  host.accepted(kOpStartAcquisition);
  for (const std::uint8_t op : {kOpSetSampleRate, kOpSetGain, kOpSetRatiometric, kOpStoreSensorRange,
                                kOpBeginCalibration, kOpStartAcquisition}) {
    // The rate request carries 2500, a value that is otherwise accepted, so the refusal can only
    // come from being busy and not from a bad parameter. The other opcodes get 1.
    EXPECT_EQ(host.refused(op, op == kOpSetSampleRate ? 2500 : 1), kErrBusy) << int(op);
  }
  // 4800000 is the rate the default host starts with, so the refused 2500 left it unchanged.
  EXPECT_EQ(decodeStatus(host.reply(kOpReadStatus)).rateMillihertz, 4800000u);
}

// One opcode with the first parameter to send, and the pair of adjacent firmware versions between
// which it becomes known.
struct FirmwareGate {
  std::uint8_t opcode;
  std::uint32_t p1;
  FirmwareVersion last;   // newest firmware that does not know the opcode
  FirmwareVersion first;  // oldest firmware that does
};

class EmulatorFirmwareGates : public ::testing::TestWithParam<FirmwareGate> {};

TEST_P(EmulatorFirmwareGates, OpcodesAppearWithTheirFirmware) {
  const FirmwareGate& g = GetParam();
  Host old(withFirmware(g.last.major, g.last.minor, g.last.patch));
  // The old firmware must answer with unknown opcode and nothing else.
  EXPECT_EQ(old.refused(g.opcode, g.p1), kErrUnknownOpcode);
  Host current(withFirmware(g.first.major, g.first.minor, g.first.patch));
  const std::vector<Frame> frames = current.exchange(g.opcode, g.p1);
  ASSERT_EQ(frames.size(), 1u);
  // On the newer firmware the opcode may still be refused for its own reasons, such as a missing
  // table or a parameter out of range. Only the unknown-opcode refusal is ruled out. The first
  // byte is the frame kind, and a refusal frame carries its code at kAckErrorOffset.
  if (frames[0].bytes[0] == kKindRefusal) {
    EXPECT_NE(frames[0].bytes[kAckErrorOffset], kErrUnknownOpcode);
  }
}

// Each row names the last firmware without the opcode and the first one with it. For example,
// kOpReadCalibration is unknown on 0.17.7 and known from 0.17.8.
INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorFirmwareGates,
    ::testing::Values(FirmwareGate{kOpReadCalibration, 0, {0, 17, 7}, {0, 17, 8}},
                      FirmwareGate{kOpReadElectricalBank, 0, {0, 17, 10}, {0, 17, 11}},
                      FirmwareGate{kOpPrepareAcquisition, 1, {0, 17, 10}, {0, 17, 11}},
                      FirmwareGate{kOpStopKeepExcitation, 0, {0, 17, 10}, {0, 17, 11}},
                      FirmwareGate{kOpReadPortablePage, 0, {0, 17, 12}, {0, 17, 13}},
                      FirmwareGate{kOpReadTedsPage, 0, {0, 17, 16}, {0, 17, 17}},
                      FirmwareGate{kOpTedsImageWords, 0, {0, 17, 17}, {0, 17, 18}},
                      FirmwareGate{kOpWriteDeviceSerial, 1, {0, 17, 8}, {0, 17, 9}}));

TEST(EmulatorRequests, UnknownOpcodeIsRefusedAndAPartialBlockWaits) {
  Host host;
  // 0x77 is an opcode the emulator does not know, so it must be refused rather than ignored.
  EXPECT_EQ(host.refused(0x77), kErrUnknownOpcode);
  const RequestBlock block = command(kOpReadStatus, 42);
  // Only the first 7 bytes of the request block are written. The emulator must hold them without
  // replying until the rest arrives.
  host.emulator->hostWrite(std::span<const std::uint8_t>(block).first(7));
  EXPECT_TRUE(host.drain().empty());
  host.emulator->hostWrite(std::span<const std::uint8_t>(block).subspan(7));
  // Once the remaining bytes arrive, the buffered part and the tail form one complete request,
  // which yields exactly one status reply.
  const std::vector<Frame> frames = host.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NO_THROW(decodeStatus(frames[0]));
}

TEST(EmulatorRequests, AckBeforeDataPrecedesTheReply) {
  EmulatorConfig config = Host::quietConfig();
  // With ackBeforeData set, a data request gets two frames: an acknowledgement carrying the
  // request's sequence, then the data reply.
  config.ackBeforeData = true;
  Host host(config);
  const std::vector<Frame> frames = host.exchange(kOpReadSensor);
  ASSERT_EQ(frames.size(), 2u);
  const Acknowledgement a = decodeAcknowledgement(frames[0]);
  EXPECT_FALSE(a.refused());
  EXPECT_EQ(a.sequence, host.lastSequence);
  EXPECT_NO_THROW(decodeSensor(frames[1]));
}

// ---------------------------------------------------------------- nameplate

TEST(EmulatorNameplate, DefaultIsAConfigured1000NewtonTwoMillivoltCell) {
  Host host;
  // The 1000 N and 2 mV from the test name appear as 1000000 in rangeE3 and 2000000 in
  // sensitivityE6. Unit code 4 is compared as given.
  const SensorDescriptor d = decodeSensor(host.reply(kOpReadSensor));
  EXPECT_TRUE(d.configured);
  EXPECT_EQ(d.unit, 4);
  EXPECT_EQ(d.sensitivityE6, 2000000);
  EXPECT_EQ(d.rangeE3, 1000000u);
}

TEST(EmulatorNameplate, WritesReadBack) {
  EmulatorConfig config = Host::quietConfig();
  // Starting from an unconfigured nameplate shows that the store itself sets the configured flag.
  config.nameplate = StoredNameplate{false, 0, 0, 0, 0, 0};
  Host host(config);
  EXPECT_FALSE(decodeSensor(host.reply(kOpReadSensor)).configured);
  // The third parameter packs the unit into the low byte (47), the sensor type from bit 8 up (1)
  // and kNameplateStoredFlag. The sensitivity -1500000 travels as its two's-complement 32-bit
  // pattern and must decode back as signed.
  host.accepted(kOpStoreSensorNameplate, 123456, static_cast<std::uint32_t>(-1500000), 47 | (1u << 8) | kNameplateStoredFlag);
  // 16777215 is 2^24 - 1, the largest range that is accepted. The next test shows that 16777216 is
  // refused.
  host.accepted(kOpStoreSensorRange, 16777215);
  const SensorDescriptor d = decodeSensor(host.reply(kOpReadSensor));
  EXPECT_TRUE(d.configured);
  EXPECT_EQ(d.unit, 47);
  EXPECT_EQ(d.sensorType, 1);
  EXPECT_EQ(d.serialNumber, 123456u);
  EXPECT_EQ(d.sensitivityE6, -1500000);
  EXPECT_EQ(d.rangeE3, 16777215u);
}

TEST(EmulatorNameplate, InvalidNameplatesAreRefusedAndChangeNothing) {
  Host host;
  // good carries unit 4 with the stored flag. Each refusal below breaks exactly one rule against
  // it: unit 51, sensor type 2, sensitivity 0, range 2^24 or range 0.
  const std::uint32_t good = 4 | kNameplateStoredFlag;
  EXPECT_EQ(host.refused(kOpStoreSensorNameplate, 1, 2000000, 4), kErrBadParameter);           // flag missing
  EXPECT_EQ(host.refused(kOpStoreSensorNameplate, 1, 2000000, 51 | kNameplateStoredFlag), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpStoreSensorNameplate, 1, 2000000, good | (2u << 8)), kErrBadParameter);  // type 2
  EXPECT_EQ(host.refused(kOpStoreSensorNameplate, 1, 0, good), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpStoreSensorRange, 16777216), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpStoreSensorRange, 0), kErrBadParameter);
  const SensorDescriptor d = decodeSensor(host.reply(kOpReadSensor));
  // A refused store leaves the default nameplate in place, so serial and range still match
  // StoredNameplate{} and the default range.
  EXPECT_EQ(d.serialNumber, StoredNameplate{}.serialNumber);
  EXPECT_EQ(d.rangeE3, 1000000u);
}

// ------------------------------------------------------ user calibration table

void writeTable(Host& host, const std::vector<std::pair<std::int32_t, std::int32_t>>& points, std::uint32_t direction) {
  // A table write runs in order: begin with the point count and direction, send each point by
  // index with its input and value, then commit. Each step must be accepted.
  host.accepted(kOpBeginCalibration, static_cast<std::uint32_t>(points.size()), direction);
  for (std::size_t i = 0; i < points.size(); ++i) {
    host.accepted(kOpCalibrationPoint, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(points[i].first),
                  static_cast<std::uint32_t>(points[i].second));
  }
  host.accepted(kOpCommitCalibration);
}

// Inputs step by 50000 from -100000, and values step by 123457 from -5. For n = 3 this gives
// (-100000, -5), (-50000, 123452) and (0, 246909), so no two points repeat.
std::vector<std::pair<std::int32_t, std::int32_t>> ramp(std::size_t n) {
  std::vector<std::pair<std::int32_t, std::int32_t>> points;
  for (std::size_t i = 0; i < n; ++i) {
    points.emplace_back(static_cast<std::int32_t>(i) * 50000 - 100000, static_cast<std::int32_t>(i) * 123457 - 5);
  }
  return points;
}

TEST(EmulatorCalibration, NoTableIsStoredByDefault) {
  Host host;
  const StoredCalibration table = decodeCalibration(host.reply(kOpReadCalibration));
  // State 0 with no points is the reply for an empty table, and not a refusal.
  EXPECT_EQ(table.state, 0);
  EXPECT_TRUE(table.points.empty());
}

// The firmware, the read opcode to use, the frame kind its reply must carry, and how many points
// to write.
struct TableForm {
  FirmwareVersion firmware;
  std::uint8_t readOpcode;
  std::uint8_t replyKind;
  std::size_t points;
};

class EmulatorCalibrationForms : public ::testing::TestWithParam<TableForm> {};

TEST_P(EmulatorCalibrationForms, WrittenTableReadsBackWithItsConditions) {
  const TableForm& f = GetParam();
  Host host(withFirmware(f.firmware.major, f.firmware.minor, f.firmware.patch));
  // Setting 10000 mHz before the write lets the test check that the table records the rate in
  // force when it was written. Gain is never set, so the stored gain of 32 comes from the host's
  // configuration.
  host.accepted(kOpSetSampleRate, 10000);
  const auto points = ramp(f.points);
  writeTable(host, points, 3);
  const Frame frame = host.reply(f.readOpcode);
  EXPECT_EQ(frame.bytes[0], f.replyKind);
  const StoredCalibration table = decodeCalibration(frame);
  EXPECT_EQ(table.state, 1);
  EXPECT_EQ(table.gain, 32);
  EXPECT_EQ(table.rateMillihertz, 10000u);
  ASSERT_EQ(table.points.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(table.points[i].input, points[i].first);
    EXPECT_EQ(table.points[i].value, points[i].second);
  }
}

// On 0.17.7 only the legacy read exists, and it holds 10 points. From 0.17.8 the extended reply
// holds 11 points, and the legacy read still serves a 10-point table. Firmware 1.0.3 returns a
// 2-point table in the extended form.
INSTANTIATE_TEST_SUITE_P(Table, EmulatorCalibrationForms,
                         ::testing::Values(TableForm{{0, 17, 7}, kOpReadCalibrationLegacy, kKindCalibration, 10},
                                           TableForm{{0, 17, 8}, kOpReadCalibration, kKindCalibrationExtended, 11},
                                           TableForm{{0, 17, 8}, kOpReadCalibrationLegacy, kKindCalibration, 10},
                                           TableForm{{1, 0, 3}, kOpReadCalibration, kKindCalibrationExtended, 2}));

TEST(EmulatorCalibration, ElevenPointsNeedFirmware0_17_8) {
  Host old(withFirmware(0, 17, 7));
  // Before 0.17.8 the limit is 10 points. From 0.17.8 it is 11, and 12 is refused there too.
  EXPECT_EQ(old.refused(kOpBeginCalibration, 11, 1), kErrBadParameter);
  Host current(withFirmware(0, 17, 8));
  current.accepted(kOpBeginCalibration, 11, 1);
  EXPECT_EQ(current.refused(kOpBeginCalibration, 12, 1), kErrBadParameter);
}

TEST(EmulatorCalibration, AnElevenPointTableDoesNotFitTheLegacyReply) {
  Host host;
  writeTable(host, ramp(11), 1);
  // The default firmware takes 11 points, but the legacy reply format cannot carry that many, so
  // the read is refused instead of silently cutting the table short.
  EXPECT_EQ(host.refused(kOpReadCalibrationLegacy), kErrBadParameter);
}

TEST(EmulatorCalibration, IncompleteOrAbandonedWritesKeepThePreviousTable) {
  Host host;
  writeTable(host, ramp(3), 2);
  // Direction 4 is out of range, so begin is refused and no write is opened.
  EXPECT_EQ(host.refused(kOpBeginCalibration, 3, 4), kErrBadParameter);  // direction 4
  host.accepted(kOpBeginCalibration, 4, 1);
  host.accepted(kOpCalibrationPoint, 0, 1, 1);
  // A 4-point write accepts indices 0 to 3 only. Commit is then out of order because points 1 to 3
  // were never sent.
  EXPECT_EQ(host.refused(kOpCalibrationPoint, 4, 1, 1), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpCommitCalibration), kErrOutOfOrder);
  host.accepted(kOpAbortCalibration);
  // After the abort no write is open, so both a point and a commit are out of order.
  EXPECT_EQ(host.refused(kOpCalibrationPoint, 0, 1, 1), kErrOutOfOrder);
  EXPECT_EQ(host.refused(kOpCommitCalibration), kErrOutOfOrder);
  const StoredCalibration table = decodeCalibration(host.reply(kOpReadCalibration));
  EXPECT_EQ(table.points.size(), 3u);
  // The 3-point table written before survives. Its code is the direction 2 it was written with.
  EXPECT_EQ(table.code, 2);
}

// --------------------------------------------------------- electrical banks

std::array<ElectricalBank, 2> readBanks(Host& host) {
  // The banks are read by index 0 and 1. The next test shows that index 2 is refused.
  return {decodeElectricalBank(host.reply(kOpReadElectricalBank, 0)),
          decodeElectricalBank(host.reply(kOpReadElectricalBank, 1))};
}

TEST(EmulatorElectrical, DefaultTableIsValidAndSharesOneSequence) {
  Host host;
  const auto banks = readBanks(host);
  EXPECT_NO_THROW(validateElectricalBanks(banks));
  EXPECT_TRUE(banks[0].present);
  EXPECT_TRUE(banks[1].present);
  EXPECT_NE(banks[0].tableSequence, 0u);
  // Both banks must carry the same non-zero tableSequence, because a table is only valid as a
  // pair. validateElectricalBanks checks that pair through the host's decoder.
  EXPECT_EQ(banks[0].tableSequence, banks[1].tableSequence);
  EXPECT_EQ(host.refused(kOpReadElectricalBank, 2), kErrBadParameter);
}

std::array<ElectricalBank, 2> newTable() {
  // Starts from the default banks, then changes both rates and bank 1's points so that a
  // successful commit is visible in the readback.
  std::array<ElectricalBank, 2> banks = EmulatorConfig::defaultElectricalBanks(ConverterModel{}, 0);
  banks[0].rateMillihertz = 50000;
  banks[1].rateMillihertz = 38400000;
  banks[1].points = {{-100000, -2000}, {0, 10}, {100000, 2100}};
  return banks;
}

void writeBanks(Host& host, const std::array<ElectricalBank, 2>& banks) {
  host.accepted(kOpBeginElectricalTable, 1);
  for (std::uint32_t b = 0; b < 2; ++b) {
    const auto count = static_cast<std::uint32_t>(banks[b].points.size());
    // The first header parameter packs the point count above kElectricalBankShift and the bank
    // index below it. Bank 1 with 3 points sends (3 << shift) | 1. Points pack the bank index and
    // the point index the same way.
    host.accepted(kOpElectricalBankHeader, (count << kElectricalBankShift) | b, banks[b].rateMillihertz,
                  banks[b].conditionWord);
    for (std::uint32_t j = 0; j < count; ++j) {
      host.accepted(kOpElectricalBankPoint, (b << kElectricalBankShift) | j,
                    static_cast<std::uint32_t>(banks[b].points[j].first),
                    static_cast<std::uint32_t>(banks[b].points[j].second));
    }
  }
  host.accepted(kOpCommitElectricalTable);
}

TEST(EmulatorElectrical, CommitIsPolledUntilTheNewTableAppears) {
  EmulatorConfig config = Host::quietConfig();
  // The commit stays in progress over three bank reads, so the first two reads still see the old
  // table.
  config.electricalCommitPolls = 3;
  Host host(config);
  const std::uint32_t old = readBanks(host)[0].tableSequence;
  const auto written = newTable();
  writeBanks(host, written);
  // Bank 0 reads while the commit runs show the old table in variant 1.
  for (int poll = 0; poll < 2; ++poll) {
    const ElectricalBank b0 = decodeElectricalBank(host.reply(kOpReadElectricalBank, 0));
    EXPECT_EQ(b0.variant, 1);
    EXPECT_EQ(b0.tableSequence, old);
  }
  // readBanks makes the third poll. From then on, both banks show variant 2, the written rates and
  // points, and a sequence one above the old one.
  const auto banks = readBanks(host);
  EXPECT_NO_THROW(validateElectricalBanks(banks));
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_EQ(banks[b].variant, 2);
    EXPECT_EQ(banks[b].tableSequence, old + 1);
    EXPECT_EQ(banks[b].rateMillihertz, written[b].rateMillihertz);
    EXPECT_EQ(banks[b].points, written[b].points);
  }
}

TEST(EmulatorElectrical, InvalidOrIncompleteTablesAreRefused) {
  Host host;
  const std::uint32_t old = readBanks(host)[0].tableSequence;
  auto banks = newTable();
  banks[0].rateMillihertz = 60000;  // bank 0 never serves 60 Hz
  host.accepted(kOpBeginElectricalTable, 1);
  for (std::uint32_t b = 0; b < 2; ++b) {
    const auto count = static_cast<std::uint32_t>(banks[b].points.size());
    // Headers and points are accepted one by one. The bank 0 rate of 60 Hz is only caught at
    // commit, which checks the whole table.
    host.accepted(kOpElectricalBankHeader, (count << 8) | b, banks[b].rateMillihertz, 1);
    for (std::uint32_t j = 0; j < count; ++j) {
      host.accepted(kOpElectricalBankPoint, (b << 8) | j, static_cast<std::uint32_t>(banks[b].points[j].first),
                    static_cast<std::uint32_t>(banks[b].points[j].second));
    }
  }
  // The refused commit is followed by a fresh begin, and that begin is accepted.
  EXPECT_EQ(host.refused(kOpCommitElectricalTable), kErrBadParameter);

  host.accepted(kOpBeginElectricalTable, 1);
  // This header announces 2 points for bank 0.
  host.accepted(kOpElectricalBankHeader, (2u << 8) | 0, 10000, 1);
  // A point for bank 1 arrives before bank 1's header and is refused as out of order.
  EXPECT_EQ(host.refused(kOpElectricalBankPoint, (1u << 8) | 0, 1, 1), kErrOutOfOrder);  // bank 1 header missing
  // A header announcing 12 points is refused as a bad parameter.
  EXPECT_EQ(host.refused(kOpElectricalBankHeader, (12u << 8) | 1, 60000, 1), kErrBadParameter);
  // Commit is out of order because the announced points never arrived.
  EXPECT_EQ(host.refused(kOpCommitElectricalTable), kErrOutOfOrder);
  host.accepted(kOpAbortElectricalTable);
  // After the abort, even a valid header is out of order until a new begin.
  EXPECT_EQ(host.refused(kOpElectricalBankHeader, (2u << 8) | 0, 10000, 1), kErrOutOfOrder);
  // None of these attempts touched the stored table, so its sequence is unchanged.
  EXPECT_EQ(readBanks(host)[0].tableSequence, old);
}

// ---------------------------------------------------------- portable record

PortableLoadingCalibration portableRecord(double scale) {
  // scale multiplies the calibrated values, so two records differ only in their points. For
  // example, the last value is 1000 at scale 1.0 and 2000 at scale 2.0.
  PortableLoadingCalibration record;
  record.points = {{0.0, 0.0}, {5000.0, 500.0 * scale}, {10000.0, 1000.0 * scale}};
  record.sensor = BridgeSensorSettings{4, 2.0, 1000.0, true};
  record.sensorSerial = "2401170";
  record.scaleId = "user/portable";
  record.electricalTableId = 7;
  record.gain = 32;
  record.direction = 1;
  record.wiring = 0;
  record.ratiometric = true;
  return record;
}

// Gathers a full portable read. present, commitState and sequence are overwritten by every page,
// so the last page's values are kept. The image and the image CRCs accumulate across pages.
struct PortableRead {
  std::vector<std::uint8_t> image;
  std::uint32_t sequence = 0;
  std::uint8_t commitState = 0;
  bool present = false;
  std::vector<std::uint32_t> imageCrcs;  // one per page
};

// Each page is checked for its length, kind, its own index, a zero reserved word, and a page CRC
// over all bytes before the CRC field. Its data slice is then appended to the image.
PortableRead readPortable(Host& host) {
  PortableRead out;
  for (std::uint32_t p = 0; p < kPortablePages; ++p) {
    const Frame frame = host.reply(kOpReadPortablePage, p);
    const std::span<const std::uint8_t> bytes(frame.bytes);
    EXPECT_EQ(bytes.size(), kPortablePageLength);
    EXPECT_EQ(bytes[0], kKindPortablePage);
    EXPECT_EQ(bytes[kPortablePageIndexOffset], p);
    EXPECT_EQ(readU32(bytes, kPortablePageReservedOffset), 0u);
    EXPECT_EQ(readU32(bytes, kPortablePageCrcOffset), portableCrc(bytes.first(kPortablePageCrcOffset)));
    out.present = bytes[kPortablePagePresentOffset] == 1;
    out.commitState = bytes[kPortablePageCommitOffset];
    out.sequence = readU32(bytes, kPortablePageSequenceOffset);
    const auto data = bytes.subspan(kPortablePageDataOffset, kPortablePageDataBytes);
    out.image.insert(out.image.end(), data.begin(), data.end());
    out.imageCrcs.push_back(readU32(bytes, kPortablePageImageCrcOffset));
  }
  return out;
}

void writePortable(Host& host, const PortableImage& image, std::uint32_t crc) {
  // Begin carries the CRC of the whole image. The image follows in 8-byte chunks by index, each as
  // two 32-bit words. Commit is left to the caller, so tests can commit, abort, or commit against
  // a wrong CRC.
  host.accepted(kOpBeginPortable, 1, crc);
  for (std::uint32_t i = 0; i < kPortableImageBytes / 8; ++i) {
    host.accepted(kOpPortableWords, i, readU32(image, 8 * i), readU32(image, 8 * i + 4));
  }
}

TEST(EmulatorPortable, NoRecordIsStoredByDefault) {
  Host host;
  const PortableRead read = readPortable(host);
  EXPECT_FALSE(read.present);
  EXPECT_EQ(read.sequence, 0u);
  // An empty store reports sequence 0 and the idle commit state.
  EXPECT_EQ(read.commitState, kPortableCommitIdle);
}

TEST(EmulatorPortable, WrittenRecordReadsBackPageByPage) {
  Host host;
  const PortableImage image = encodePortableCalibration(portableRecord(1.0));
  writePortable(host, image, portableCrc(image));
  host.accepted(kOpCommitPortable);
  PortableRead read = readPortable(host);
  ASSERT_TRUE(read.present);
  EXPECT_EQ(read.commitState, kPortableCommitDone);
  EXPECT_NE(read.sequence, 0u);
  ASSERT_EQ(read.image.size(), kPortableImageBytes);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), read.image.begin()));
  // Every page carries the CRC of the whole image.
  EXPECT_EQ(read.imageCrcs, std::vector<std::uint32_t>(3, portableCrc(image)));
  // The decoder takes a fixed-size PortableImage, so the joined page data is copied into one.
  PortableImage copy{};
  std::copy(read.image.begin(), read.image.end(), copy.begin());
  EXPECT_EQ(decodePortableCalibration(copy).points.back().value, 1000.0);

  const std::uint32_t first = read.sequence;
  const PortableImage second = encodePortableCalibration(portableRecord(2.0));
  writePortable(host, second, portableCrc(second));
  host.accepted(kOpCommitPortable);
  read = readPortable(host);
  // A second commit raises the sequence by exactly one and replaces the whole image.
  EXPECT_EQ(read.sequence, first + 1);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), read.image.begin()));
}

TEST(EmulatorPortable, BadCrcMissingChunksAndAbortKeepTheOldRecord) {
  Host host;
  const PortableImage image = encodePortableCalibration(portableRecord(1.0));
  // The CRC with its lowest bit flipped differs from the real one, so the full upload is refused
  // at commit with a checksum error.
  writePortable(host, image, portableCrc(image) ^ 1);
  EXPECT_EQ(host.refused(kOpCommitPortable), kErrChecksum);
  host.accepted(kOpBeginPortable, 1, portableCrc(image));
  host.accepted(kOpPortableWords, 0, 1, 2);
  // A chunk index of 36 is refused. After only chunk 0, commit is out of order because the image
  // is incomplete.
  EXPECT_EQ(host.refused(kOpPortableWords, 36, 1, 2), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpCommitPortable), kErrOutOfOrder);
  writePortable(host, image, portableCrc(image));
  // A complete upload with the correct CRC is aborted, so there is nothing left to commit.
  host.accepted(kOpAbortPortable);
  EXPECT_EQ(host.refused(kOpCommitPortable), kErrOutOfOrder);
  // Page index 3 is refused. No record was ever committed, so none is present.
  EXPECT_EQ(host.refused(kOpReadPortablePage, 3), kErrBadParameter);
  EXPECT_FALSE(readPortable(host).present);
}

// -------------------------------------------------------------------- TEDS

TEST(EmulatorTeds, DefaultMemoryDecodesToTheFittedBridgeSensor) {
  Host host;
  const TedsReadout readout = decodeTeds(host.reply(kOpReadTeds));
  EXPECT_TRUE(readout.responded);
  EXPECT_EQ(readout.status, 0);
  EXPECT_EQ(readout.templateId, 33);
  EXPECT_EQ(readout.templateName, "bridge (load/press)");
  // The default memory is built from defaultTedsSpec, so the identity fields must match that spec
  // field for field.
  const TedsBridgeWriteSpec sheet = EmulatorConfig::defaultTedsSpec();
  EXPECT_EQ(readout.manufacturerId, sheet.manufacturerId);
  EXPECT_EQ(readout.modelNumber, sheet.modelNumber);
  EXPECT_EQ(readout.versionLetter, sheet.versionLetter);
  EXPECT_EQ(readout.versionNumber, sheet.versionNumber);
  EXPECT_EQ(readout.serialNumber, sheet.serialNumber);
  EXPECT_EQ(readout.memoryFamily, 0x2D);
  // The low byte of romId must equal the memory family.
  EXPECT_EQ(readout.romId & 0xFF, 0x2Du);
  EXPECT_EQ(readout.image.size(), 64u);  // the readout carries the first 64 bytes
  ASSERT_TRUE(readout.bridge.has_value());
  EXPECT_EQ(readout.bridge->unit, 4);
  EXPECT_NEAR(readout.bridge->sensitivity, 2.0, 1e-6);
  EXPECT_NEAR(readout.bridge->maxPhysical, 1000.0, 1e-3);
}

TEST(EmulatorTeds, PagesCarryTheWholeMemory) {
  Host host;
  const std::vector<std::uint8_t> memory = EmulatorConfig::defaultTedsMemory();
  std::vector<std::uint8_t> joined;
  // Two pages together must reproduce the default memory byte for byte, and the joined bytes must
  // decode as a bridge template.
  for (std::uint8_t p = 0; p < 2; ++p) {
    const Frame frame = host.reply(kOpReadTedsPage, p);
    const TedsPage page = decodeTedsPage(frame, host.lastSequence, p);
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.totalLength, memory.size());
    joined.insert(joined.end(), page.data.begin(), page.data.end());
  }
  EXPECT_EQ(joined, memory);
  EXPECT_TRUE(decodeTedsBridgeTemplate(joined).has_value());
  // Page index 2 is refused, so the default memory needs exactly two pages.
  EXPECT_EQ(host.refused(kOpReadTedsPage, 2), kErrBadParameter);
}

TEST(EmulatorTeds, WithoutAMemoryTheReadoutIsTheShortErrorFrame) {
  EmulatorConfig config = Host::quietConfig();
  config.tedsMemory.reset();
  Host host(config);
  const Frame frame = host.reply(kOpReadTeds);
  // Without a memory the readout is the fixed short error frame of kTedsErrorLength bytes, and its
  // status is absent.
  EXPECT_EQ(frame.bytes.size(), kTedsErrorLength);
  const TedsReadout readout = decodeTeds(frame);
  EXPECT_EQ(readout.status, kTedsStatusAbsent);
  const Frame frame0 = host.reply(kOpReadTedsPage, 0);
  const TedsPage page = decodeTedsPage(frame0, host.lastSequence, 0);
  EXPECT_EQ(page.status, kTedsStatusAbsent);
  EXPECT_EQ(page.size, 0);
  // Burning needs a memory to write to, so commit is refused with no device before any length or
  // CRC check.
  EXPECT_EQ(host.refused(kOpCommitTedsImage, 32, 0), kErrNoDevice);
}

TEST(EmulatorTeds, ShortMemoryGivesOneShortPage) {
  EmulatorConfig config = Host::quietConfig();
  // A 40-byte filler memory is shorter than the 64-byte readout, so the readout carries all 40
  // bytes. The filler decodes to template id 0.
  config.tedsMemory = std::vector<std::uint8_t>(40, 0x11);
  Host host(config);
  const TedsReadout readout = decodeTeds(host.reply(kOpReadTeds));
  EXPECT_EQ(readout.image.size(), 40u);
  EXPECT_EQ(readout.templateId, 0);
  const Frame frame = host.reply(kOpReadTedsPage, 0);
  const TedsPage page0 = decodeTedsPage(frame, host.lastSequence, 0);
  // One page is enough for 40 bytes, and its size equals the total length.
  EXPECT_EQ(page0.size, 40);
  EXPECT_EQ(page0.totalLength, 40);
}

void burn(Host& host, std::span<const std::uint8_t> image) {
  // Sends the image as 8-byte chunks addressed by byte offset (0, 8, 16 and so on), each as two
  // 32-bit words.
  for (std::uint32_t at = 0; at < image.size(); at += 8) {
    host.accepted(kOpTedsImageWords, at, readU32(image, at), readU32(image, at + 4));
  }
}

TEST(EmulatorTeds, BurntImageReadsBack) {
  Host host;
  TedsBridgeWriteSpec sheet = EmulatorConfig::defaultTedsSpec();
  sheet.unit = 47;  // kN
  sheet.maxPhysical = 5.0;
  sheet.serialNumber = 777;
  const TedsImage image = encodeTedsBridgeImage(sheet);
  burn(host, image);
  // Commit carries the image length and a CRC computed with the same portableCrc used for portable
  // records.
  host.accepted(kOpCommitTedsImage, kTedsImageBytes, portableCrc(image));
  const TedsReadout readout = decodeTeds(host.reply(kOpReadTeds));
  EXPECT_EQ(readout.serialNumber, 777u);
  // The 64-byte readout must match the start of the burnt image.
  EXPECT_TRUE(std::equal(readout.image.begin(), readout.image.end(), image.begin()));
  // The unit tag sits in the text past byte 64: only the full memory names kN.
  const auto memory = host.emulator->snapshot().tedsMemory;
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory->begin()));
  std::vector<std::uint8_t> joined;
  for (std::uint8_t p = 0; p < 2; ++p) {
    const Frame frame = host.reply(kOpReadTedsPage, p);
    const TedsPage page = decodeTedsPage(frame, host.lastSequence, p);
    joined.insert(joined.end(), page.data.begin(), page.data.end());
  }
  const auto bridge = decodeTedsBridgeTemplate(joined);
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(bridge->unit, 47);
  EXPECT_NEAR(bridge->maxPhysical, 5.0, 1e-6);
}

TEST(EmulatorTeds, BurnChecksLengthChunksAndCrc) {
  Host host;
  const auto before = host.emulator->snapshot().tedsMemory;
  std::vector<std::uint8_t> image(64, 0x5A);
  // Offsets must be multiples of 8, and offset 128 lies outside the memory.
  EXPECT_EQ(host.refused(kOpTedsImageWords, 4, 0, 0), kErrBadParameter);    // not a chunk boundary
  EXPECT_EQ(host.refused(kOpTedsImageWords, 128, 0, 0), kErrBadParameter);  // past the memory
  burn(host, image);
  // A CRC with one bit flipped is refused as a checksum error.
  EXPECT_EQ(host.refused(kOpCommitTedsImage, 64, portableCrc(image) ^ 1), kErrChecksum);
  // The image is burnt again before each commit attempt, so each commit has a full upload behind
  // it.
  burn(host, image);
  // A length of 40 is refused even with a CRC that matches the first 40 bytes.
  EXPECT_EQ(host.refused(kOpCommitTedsImage, 40, portableCrc(std::span(image).first(40))), kErrBadParameter);
  // Only 32 bytes are burnt while the commit claims 64, so the commit is out of order.
  burn(host, std::span(image).first(32));
  EXPECT_EQ(host.refused(kOpCommitTedsImage, 64, portableCrc(image)), kErrOutOfOrder);
  // No refused commit changes the stored memory.
  EXPECT_EQ(host.emulator->snapshot().tedsMemory, before);
}

// ------------------------------------------------------------ device serial

void sendSerial(Host& host, const std::string& serial) {
  for (std::size_t at = 0; at < serial.size(); at += 8) {
    std::array<std::uint8_t, 8> chunk{};
    // The last chunk may be short. The chunk is zero-filled first, so unused bytes travel as
    // zeros.
    const std::size_t n = std::min<std::size_t>(8, serial.size() - at);
    std::memcpy(chunk.data(), serial.data() + at, n);
    // The first parameter is the chunk's byte count, with kSerialChunkMore set on every chunk but
    // the last. "HV36-0009" goes as 8 with the more flag, then 1 without it.
    const bool more = at + 8 < serial.size();
    host.accepted(kOpWriteDeviceSerial, static_cast<std::uint32_t>(n) | (more ? kSerialChunkMore : 0),
                  readU32(chunk, 0), readU32(chunk, 4));
  }
}

TEST(EmulatorDeviceSerial, ChunksAssembleIntoTheNewSerial) {
  // The three serials cover one character, two chunks with a one-byte tail, and the 24-character
  // maximum. The maximum is sent as three full chunks with no flag on the last.
  for (const std::string serial : {"A", "HV36-0009", "ABCDEFGHIJKLMNOPQRSTUVWX"}) {
    Host host;
    sendSerial(host, serial);
    EXPECT_EQ(decodeVersion(host.reply(kOpReadVersion)).deviceSerial, serial);
  }
}

TEST(EmulatorDeviceSerial, RefusesBadTextTooLongAndWhileExcited) {
  Host host;
  const std::string before = decodeVersion(host.reply(kOpReadVersion)).deviceSerial;
  // A tab is refused as a serial character, and so are byte counts of 9 and 0.
  EXPECT_EQ(host.refused(kOpWriteDeviceSerial, 1, '\t', 0), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpWriteDeviceSerial, 9, 0x41414141, 0x41414141), kErrBadParameter);
  EXPECT_EQ(host.refused(kOpWriteDeviceSerial, 0, 0, 0), kErrBadParameter);
  // Three full chunks with the more flag make 24 pending characters, so a 25th is refused.
  for (int i = 0; i < 3; ++i) host.accepted(kOpWriteDeviceSerial, 8 | kSerialChunkMore, 0x41414141, 0x41414141);
  EXPECT_EQ(host.refused(kOpWriteDeviceSerial, 1, 0x41, 0), kErrBadParameter);  // a 25th character
  host.accepted(kOpSetExcitation, 1);
  // With excitation on, a serial write is refused as busy.
  EXPECT_EQ(host.refused(kOpWriteDeviceSerial, 1, 0x41, 0), kErrBusy);
  // No chunk sequence ever finished, so the serial is still the one read at the start.
  EXPECT_EQ(decodeVersion(host.reply(kOpReadVersion)).deviceSerial, before);
}

}  // namespace
}  // namespace halvik::vx3600::emu::testing
