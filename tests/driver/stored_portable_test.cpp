// Writing the portable calibration record: the conditions a record bound to the instrument
// must meet, the chunked write with its byte-exact read-back, and the abort and cache rules
// when any step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "bound_record.h"
#include "driver_rig.h"
#include "unusable_records.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/portable_image.h"

namespace driver_test {
namespace {

using halvik::PortableLoadingCalibration;
using halvik::vx3600::PortableImage;
using halvik::vx3600::emu::PortablePage;

// A record taken on the default emulator.
PortableLoadingCalibration boundRecord() {
  // Four points, bound to the default emulator's sensor and electrical table.
  return recordBoundToDefaultEmulator({{0.0, 0.0}, {2500.0, 250.0}, {5000.0, 500.0}, {10000.0, 1000.0}},
                                      "loading/HLC-1000N");
}

// An older record the instrument holds before the write, so that a lost cache shows.
EmulatorConfig configWithRecord() {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  PortableLoadingCalibration old = boundRecord();
  // Another scale id, so the write shows whether the cache holds the old record or the new one.
  old.scaleId = "loading/old";
  config.portableImage = halvik::vx3600::encodePortableCalibration(old);
  // The record stored before the write has sequence 3.
  config.portableSequence = 3;
  return config;
}

TEST(PortableWrite, SendsTheImageInChunksAndCachesTheReadBack) {
  Rig rig(configWithRecord());
  rig.connect();
  ASSERT_EQ(rig.source->portableCalibration()->scaleId, "loading/old");
  const PortableImage image = halvik::vx3600::encodePortableCalibration(boundRecord());
  const std::size_t mark = rig.mark();
  rig.source->savePortableCalibration(boundRecord());

  const auto sent = rig.sentSince(mark);
  // One begin (0x30), 36 chunks (0x31) of 8 bytes each for the 288-byte image, one commit (0x32),
  // and three page reads (0x33) of 96 bytes each.
  ASSERT_EQ(sent.size(), 1u + 36u + 1u + 3u);
  EXPECT_EQ(sent[0].opcode, 0x30);
  EXPECT_EQ(sent[0].p1, 1u);
  // The begin request carries 1 and the CRC of the whole image.
  EXPECT_EQ(sent[0].p2, halvik::vx3600::portableCrc(image));
  for (std::uint32_t i = 0; i < 36; ++i) {
    const SentRequest& chunk = sent[1 + i];
    ASSERT_EQ(chunk.opcode, 0x31);
    EXPECT_EQ(chunk.p1, i);
    // Chunk i carries the bytes at offset 8*i as two u32 words.
    EXPECT_EQ(chunk.p2, halvik::vx3600::readU32(image, 8 * i));
    EXPECT_EQ(chunk.p3, halvik::vx3600::readU32(image, 8 * i + 4));
  }
  EXPECT_EQ(sent[37].opcode, 0x32);
  for (std::uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(sent[38 + p].opcode, 0x33);
    EXPECT_EQ(sent[38 + p].p1, p);
  }
  // The only pause is a single 50 ms wait after the commit.
  EXPECT_EQ(rig.tap->sleeps, (std::vector<std::chrono::milliseconds>{50ms}));  // commit settling
  EXPECT_EQ(rig.emulator->snapshot().portableImage, image);
  // The cache now holds the record decoded from the read-back, not the old one.
  const auto cached = rig.source->portableCalibration();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->scaleId, "loading/HLC-1000N");
  EXPECT_EQ(cached->points.size(), 4u);
}

struct ConditionCase {
  const char* name;
  // Alters the bound record before it is saved.
  std::function<void(PortableLoadingCalibration&)> change;
  bool accepted;
};

class BoundConditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(BoundConditions, CheckedBeforeAnythingIsSent) {
  Rig rig;
  rig.connect();
  PortableLoadingCalibration record = boundRecord();
  // The change is applied before the mark, so only requests caused by the save are counted.
  GetParam().change(record);
  const std::size_t mark = rig.mark();
  if (GetParam().accepted) {
    rig.source->savePortableCalibration(record);
    EXPECT_TRUE(rig.emulator->snapshot().portableImage.has_value());
    return;
  }
  // Refused records fail with invalid_argument, nothing reaches the instrument and no image is
  // stored.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->savePortableCalibration(record); },
                                                "Portable calibration conditions differ from the instrument"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
  EXPECT_FALSE(rig.emulator->snapshot().portableImage.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundConditions,
    ::testing::Values(
        ConditionCase{"Matching", [](PortableLoadingCalibration&) {}, true},
        ConditionCase{"OtherSensorSerial", [](PortableLoadingCalibration& r) { r.sensorSerial = "20240118"; }, false},
        ConditionCase{"OtherSensitivity", [](PortableLoadingCalibration& r) { r.sensor.sensitivity = 2.0000001; },
                      false},
        ConditionCase{"OtherRange", [](PortableLoadingCalibration& r) { r.sensor.range = 2000.0; }, false},
        ConditionCase{"OtherUnit", [](PortableLoadingCalibration& r) { r.sensor.unit = 47; }, false},
        ConditionCase{"OtherWiring", [](PortableLoadingCalibration& r) { r.wiring = 1; }, false},
        ConditionCase{"NotRatiometric", [](PortableLoadingCalibration& r) { r.ratiometric = false; }, false},
        ConditionCase{"OtherElectricalTable", [](PortableLoadingCalibration& r) { r.electricalTableId = 8; }, false},
        // A multipoint record carries its own output: another nameplate is fine, another sensor is not.
        ConditionCase{"MultipointOtherNameplate",
                      [](PortableLoadingCalibration& r) {
                        // A scale id starting with multipoint lets the sensor's unit, sensitivity
                        // and range differ, but not its serial or wiring.
                        r.scaleId = "multipoint/fixture-3";
                        r.sensor = {47, 1.5, 5.0, true};
                      },
                      true},
        ConditionCase{"MultipointOtherSerial",
                      [](PortableLoadingCalibration& r) {
                        r.scaleId = "multipoint/fixture-3";
                        r.sensorSerial = "99";
                      },
                      false},
        ConditionCase{"MultipointOtherWiring",
                      [](PortableLoadingCalibration& r) {
                        r.scaleId = "multipoint/fixture-3";
                        r.wiring = 1;
                      },
                      false},
        // Not bound to this instrument: written as it is.
        ConditionCase{"UnboundAnything",
                      [](PortableLoadingCalibration& r) {
                        // An unbound record is stored whatever its serial, sensor, table or
                        // ratiometric flag.
                        r.boundToInstrument = false;
                        r.sensorSerial = "other";
                        r.sensor = {5, 1.0, 10.0, true};
                        r.electricalTableId = 99;
                        r.ratiometric = false;
                      },
                      true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PortableWrite, TheTedsSerialAlsoIdentifiesTheSensor) {
  Rig rig;
  rig.connect();
  PortableLoadingCalibration record = boundRecord();
  // This serial is accepted only after readTeds has read it from the sensor. The configured serial
  // is accepted without that.
  record.sensorSerial = "2401170";  // the serial in the default TEDS memory
  EXPECT_THROW(rig.source->savePortableCalibration(record), std::invalid_argument);
  rig.source->readTeds();
  rig.source->savePortableCalibration(record);
  EXPECT_EQ(rig.source->portableCalibration()->sensorSerial, "2401170");

  // A sensor without TEDS takes the TEDS identity away again.
  rig.emulator->attachTeds(std::nullopt);
  rig.source->readTeds();
  EXPECT_THROW(rig.source->savePortableCalibration(record), std::invalid_argument);
}

TEST(PortableWrite, ElectricalTableMustBeComplete) {
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  // An instrument without a factory table (an absent bank also has no sequence).
  for (std::uint8_t b = 0; b < 2; ++b) {
    config.electricalBanks[b] = halvik::vx3600::ElectricalBank{};
    config.electricalBanks[b].bank = b;
  }
  Rig rig(config);
  rig.connect();
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->savePortableCalibration(boundRecord()); },
                                                "Portable calibration conditions differ from the instrument"));
}

TEST(PortableWrite, RefusedWithoutSupportOrWhileStreaming) {
  // Firmware 0.17.12 is refused locally with logic_error.
  Rig old(firmwareConfig(0, 17, 12));
  old.connect();
  const std::size_t mark = old.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { old.source->savePortableCalibration(boundRecord()); },
                                           "跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变"));
  EXPECT_TRUE(old.sentSince(mark).empty());

  Rig rig;
  rig.connect();
  // Streaming refuses the save before anything is sent.
  rig.source->start();
  const std::size_t running = rig.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->savePortableCalibration(boundRecord()); },
                                           "Stop acquisition before saving portable calibration"));
  EXPECT_TRUE(rig.sentSince(running).empty());
}

TEST(PortableWrite, ARecordTheEncoderRefusesSendsNothing) {
  Rig rig(configWithRecord());
  rig.connect();
  PortableLoadingCalibration record = boundRecord();
  // The encoder rejects gain 16, so the failure comes before the first request and the cached old
  // record stays.
  record.gain = 16;
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->savePortableCalibration(record); },
                                                "Invalid portable calibration metadata"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
  EXPECT_TRUE(rig.source->portableCalibration().has_value());  // nothing happened to the instrument
}

// Page p of an image as the instrument would send it.
Bytes pageOf(const PortableImage& image, std::uint8_t p, std::uint32_t sequence) {
  // The page says a record is present, with commit state 2, the given sequence and the CRC of the
  // whole image.
  PortablePage page;
  page.page = p;
  page.present = true;
  page.commitState = 2;
  page.sequence = sequence;
  page.imageCrc = halvik::vx3600::portableCrc(image);
  // Page p holds image bytes 96*p to 96*p+95, so p must be 0, 1 or 2 for a 288-byte image.
  std::copy_n(image.begin() + 96 * p, 96, page.data.begin());
  return halvik::vx3600::emu::encodePortablePage(page);
}

// A runtime error with that text; the faults of the record read back are a kind of it.
template <class Call>
::testing::AssertionResult throwsRuntimeErrorWith(Call&& call, const std::string& text) {
  // Exceptions that do not derive from std::exception are not caught here and leave the test.
  try {
    call();
  } catch (const std::exception& e) {
    // Any type derived from runtime_error passes; other std exceptions fail with their type name.
    if (dynamic_cast<const std::runtime_error*>(&e) == nullptr) {
      return ::testing::AssertionFailure() << "threw " << typeid(e).name() << " (" << e.what() << ")";
    }
    // The text must match exactly.
    if (e.what() != text) return ::testing::AssertionFailure() << "text was \"" << e.what() << "\"";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing was thrown";
}

struct FailureCase {
  const char* name;
  // Prepares the emulator or the request tap before the save.
  std::function<void(Rig&)> arrange;
  std::string message;
};

class FailedPortableWrite : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedPortableWrite, AbortsAndForgetsTheCachedRecord) {
  Rig rig(configWithRecord());
  rig.connect();
  ASSERT_TRUE(rig.source->portableCalibration().has_value());
  GetParam().arrange(rig);
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(
      throwsRuntimeErrorWith([&] { rig.source->savePortableCalibration(boundRecord()); }, GetParam().message));
  const auto sent = opcodes(rig.sentSince(mark));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 0x34);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x34), 1);
  EXPECT_FALSE(rig.source->portableCalibration().has_value());
}

// The image of a valid record with another scale id, to be given back in place of the one written.
const PortableImage kOtherImage = [] {
  PortableLoadingCalibration other = boundRecord();
  other.scaleId = "loading/other";
  return halvik::vx3600::encodePortableCalibration(other);
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedPortableWrite,
    ::testing::Values(
        FailureCase{"BeginRefused", [](Rig& r) { r.emulator->refuseOpcode(0x30, 3, 1); }, "VX3600 拒绝命令 48，错误码 3"},
        FailureCase{"ChunkRefused", [](Rig& r) { r.emulator->refuseOpcode(0x31, 2, 1); }, "VX3600 拒绝命令 49，错误码 2"},
        FailureCase{"CommitRefused", [](Rig& r) { r.emulator->refuseOpcode(0x32, 7, 1); },
                    "VX3600 拒绝命令 50，错误码 7"},
        FailureCase{"CommitPending",
                    [](Rig& r) { r.emulator->setPortableCommitFault(halvik::vx3600::emu::PortableCommitFault::Pending); },
                    "Portable calibration commit is pending"},
        FailureCase{"CommitFailed",
                    [](Rig& r) { r.emulator->setPortableCommitFault(halvik::vx3600::emu::PortableCommitFault::Failed); },
                    "Portable calibration device commit failed"},
        FailureCase{"AnotherRecordReadBack",
                    [](Rig& r) {
                      r.tap->intercept = [](const SentRequest& q) -> std::optional<Bytes> {
                        if (q.opcode != 0x33) return std::nullopt;
                        // Every page is consistent with itself and the sequences agree, but the
                        // bytes are those of another record.
                        return pageOf(kOtherImage, static_cast<std::uint8_t>(q.p1), 9);
                      };
                    },
                    "Portable calibration readback mismatch"},
        // Page 0 says no record; its other bytes must not be taken for one.
        FailureCase{"PageZeroNotPresent",
                    [](Rig& r) {
                      r.tap->intercept = [](const SentRequest& q) -> std::optional<Bytes> {
                        if (q.opcode != 0x33) return std::nullopt;
                        PortablePage page;
                        page.page = static_cast<std::uint8_t>(q.p1);
                        page.present = false;
                        page.sequence = 9;
                        // The page carries real data and a valid CRC of another image, yet it says
                        // no record is present.
                        page.imageCrc = halvik::vx3600::portableCrc(kOtherImage);
                        std::copy_n(kOtherImage.begin(), 96, page.data.begin());
                        return halvik::vx3600::emu::encodePortablePage(page);
                      };
                    },
                    "Portable calibration readback mismatch"},
        FailureCase{"ChangedDuringReadBack",
                    [](Rig& r) {
                      r.tap->intercept = [](const SentRequest& q) -> std::optional<Bytes> {
                        if (q.opcode != 0x33) return std::nullopt;
                        const PortableImage image = halvik::vx3600::encodePortableCalibration(boundRecord());
                        // Page 1 has sequence 10 and the others 9, so the pages come from
                        // different writes, even though the bytes are the right ones.
                        return pageOf(image, static_cast<std::uint8_t>(q.p1), q.p1 == 1 ? 10 : 9);
                      };
                    },
                    "Portable calibration changed during readback"}),
    [](const auto& p) { return std::string(p.param.name); });

class UnusableStoredRecord : public ::testing::TestWithParam<UnusableRecordCase> {};

// An instrument with a record it cannot use is connected to all the same, and a new record is
// written over the old one once the instrument accepts writes again.
TEST_P(UnusableStoredRecord, ConnectsWithoutItAndTakesANewRecord) {
  EmulatorConfig config = configWithRecord();
  // damage alters the configuration before the emulator is built, and fault is applied to the
  // running emulator afterwards.
  GetParam().damage(config);
  Rig rig(config);
  GetParam().fault(*rig.emulator);
  ASSERT_NO_THROW(rig.connect());
  EXPECT_FALSE(rig.source->portableCalibration().has_value());
  // Connecting keeps the reason the stored record was refused, and offers no record.
  ASSERT_TRUE(rig.source->portableRecordFault().has_value());
  EXPECT_EQ(*rig.source->portableRecordFault(), GetParam().reason);

  // Clears any commit fault so that the new write can succeed.
  rig.emulator->setPortableCommitFault(halvik::vx3600::emu::PortableCommitFault::None);
  ASSERT_NO_THROW(rig.source->savePortableCalibration(boundRecord()));
  EXPECT_EQ(rig.emulator->snapshot().portableImage, halvik::vx3600::encodePortableCalibration(boundRecord()));
  ASSERT_TRUE(rig.source->portableCalibration().has_value());
  EXPECT_EQ(rig.source->portableCalibration()->scaleId, "loading/HLC-1000N");
  // A successful write clears the reason as well.
  EXPECT_FALSE(rig.source->portableRecordFault().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableStoredRecord, ::testing::ValuesIn(unusableRecordCases()), unusableRecordCaseName);

TEST(PortableWrite, AFailedWriteLeavesNoStaleReason) {
  EmulatorConfig config = configWithRecord();
  // A zeroed image is refused at connect, which sets a fault reason.
  config.portableImage->fill(0);
  Rig rig(config);
  rig.connect();
  ASSERT_TRUE(rig.source->portableRecordFault().has_value());
  // The commit fails with code 7. Afterwards neither the record nor the old reason remains.
  rig.emulator->refuseOpcode(0x32, 7, 1);
  EXPECT_THROW(rig.source->savePortableCalibration(boundRecord()), std::runtime_error);
  EXPECT_FALSE(rig.source->portableCalibration().has_value());
  EXPECT_FALSE(rig.source->portableRecordFault().has_value());
}

}  // namespace
}  // namespace driver_test
