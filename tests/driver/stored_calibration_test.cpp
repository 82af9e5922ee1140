// The user loading calibration stored in the instrument: write, quantisation, read-back,
// abort on a failed write, and the conditions under which a stored table is usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_rig.h"

namespace driver_test {
namespace {

using halvik::CalibrationPoint;
using halvik::SampleRate;
using halvik::vx3600::emu::StoredTable;

// n points along a straight line, codes 0, 10000, 20000, ...
std::vector<CalibrationPoint> linePoints(std::size_t n) {
  // Point i has code 10000*i and value 50*i; for example, point 10 is code 100000, value 500,
  // which is stored as 500000 thousandths.
  std::vector<CalibrationPoint> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({10000.0 * static_cast<double>(i), 50.0 * static_cast<double>(i)});
  return points;
}

// Builds a table as the emulator holds it: the values are in thousandths, so 500000 and 1000000
// read back through recall as 500 and 1000, while the raw read leaves them undivided; the rate is
// in millihertz, so 4800000 is 4800 Hz.
StoredTable storedTable(std::uint8_t state, std::uint16_t gain, std::uint32_t millihertz) {
  StoredTable table;
  table.state = state;
  table.code = 1;
  table.gain = gain;
  table.option = true;
  table.rateMillihertz = millihertz;
  table.points = {{-1000, 0}, {250000, 500000}, {500000, 1000000}};
  return table;
}

// Firmware patch level, and whether eleven points are then accepted.
struct PointLimitCase {
  std::uint8_t patch;
  bool accepted;
};

class ElevenPoints : public ::testing::TestWithParam<PointLimitCase> {};

TEST_P(ElevenPoints, AcceptedOnlyWithTheExtendedTable) {
  // Firmware 0.17.x, with only the patch level varied, so that 7 and 8 fall either side of the
  // eleven-point limit.
  Rig rig(firmwareConfig(0, 17, GetParam().patch));
  rig.connect();
  const std::size_t mark = rig.mark();
  // The old firmware refuses eleven points locally: nothing is sent and the stored state stays 0.
  if (!GetParam().accepted) {
    EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->saveCalibration(linePoints(11), 1); },
                                             "当前固件最多保存 10 点；双向每方向 6 点（共用零点）需要升级到 0.17.8"));
    EXPECT_TRUE(rig.sentSince(mark).empty());
    EXPECT_EQ(rig.emulator->snapshot().userCalibration.state, 0);
    // Ten points still fit, and the old firmware is read with its own opcode.
    rig.source->saveCalibration(linePoints(10), 1);
    // 0x0F, not 0x26, is the read-back request on firmware that predates the extended table.
    EXPECT_EQ(opcodes(rig.sentSince(mark)).back(), 0x0F);
    EXPECT_EQ(rig.emulator->snapshot().userCalibration.points.size(), 10u);
    return;
  }
  // Direction 2 is stored in the table's code field.
  rig.source->saveCalibration(linePoints(11), 2);
  const auto stored = rig.emulator->snapshot().userCalibration;
  EXPECT_EQ(stored.state, 1);
  EXPECT_EQ(stored.code, 2);  // the direction
  ASSERT_EQ(stored.points.size(), 11u);
  // The eleventh point, 100000 and 500, with the value stored as thousandths.
  EXPECT_EQ(stored.points[10], (std::pair<std::int32_t, std::int32_t>{100000, 500000}));
  EXPECT_EQ(opcodes(rig.sentSince(mark)).back(), 0x26);
}

INSTANTIATE_TEST_SUITE_P(ByFirmware, ElevenPoints,
                         ::testing::Values(PointLimitCase{7, false}, PointLimitCase{8, true}));

// Default rig: the read-back shows gain 32 and 4800 Hz.
TEST(StoredCalibration, WritesQuantisedPointsInOrderAndReadsThemBack) {
  Rig rig;
  rig.connect();
  const std::size_t mark = rig.mark();
  // Given out of order, with a fractional code and a value finer than thousandths.
  rig.source->saveCalibration({{200000.0, 2.0}, {-5.4, 0.0}, {100000.6, 1.23456}}, 3);

  const auto sent = rig.sentSince(mark);
  // One 0x0B, then one 0x0C per point, then 0x0D, then the 0x26 read-back that checks what was
  // written.
  ASSERT_EQ(opcodes(sent), (std::vector<std::uint8_t>{0x0B, 0x0C, 0x0C, 0x0C, 0x0D, 0x26}));
  EXPECT_EQ(sent[0].p1, 3u);
  // Here both the point count and the direction are 3.
  EXPECT_EQ(sent[0].p2, 3u);
  // Points are sent sorted by code. Codes are rounded to whole numbers (-5.4 to -5, 100000.6 to
  // 100001), and values become thousandths (1.23456 to 1235, 2.0 to 2000). The negative code
  // travels as its two's-complement u32.
  const std::vector<std::array<std::uint32_t, 3>> points{
      {0, static_cast<std::uint32_t>(-5), 0}, {1, 100001, 1235}, {2, 200000, 2000}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(sent[1 + i].p1, points[i][0]);
    EXPECT_EQ(sent[1 + i].p2, points[i][1]);
    EXPECT_EQ(sent[1 + i].p3, points[i][2]);
  }

  // Recall divides the stored thousandths back, so 1235 becomes 1.235.
  const std::vector<CalibrationPoint> recalled = rig.source->recallCalibration();
  ASSERT_EQ(recalled.size(), 3u);
  EXPECT_EQ(recalled[1].input, 100001.0);
  EXPECT_EQ(recalled[1].value, 1.235);
  const halvik::DeviceCalibrationTable raw = rig.source->readStoredCalibration();
  EXPECT_TRUE(raw.valid);
  EXPECT_EQ(raw.code, 3);
  EXPECT_EQ(raw.gain, 32);
  EXPECT_EQ(raw.sampleRate, (SampleRate{4800, 1}));
  ASSERT_EQ(raw.points.size(), 3u);
  EXPECT_EQ(raw.points[1].value, 1235.0);  // thousandths, not divided
}

TEST(StoredCalibration, RefusalsBeforeAnythingIsSent) {
  Rig rig;
  rig.connect();
  const std::size_t mark = rig.mark();
  // Directions 0 and 4 are refused; 1, 2 and 3 are accepted elsewhere in this file.
  for (const std::uint8_t direction : {0, 4}) {
    EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->saveCalibration(linePoints(3), direction); },
                                             "请先停止采集，并选择有效标定方向"));
  }
  // Two values that differ only below a thousandth collapse when stored.
  EXPECT_TRUE(throwsWith<std::invalid_argument>(
      [&] { rig.source->saveCalibration({{0, 1.0001}, {1000, 1.0004}, {2000, 2.0}}, 1); },
      "加载点的原始码或载荷重复，无法建立标定曲线"));
  // A single point is too few; the accepted range is 2 to 11.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->saveCalibration(linePoints(1), 1); },
                                                "标定需要 2 至 11 个有效加载点"));
  // None of the refusals above reached the instrument.
  EXPECT_TRUE(rig.sentSince(mark).empty());

  // While acquiring, the save, the recall and the raw read are all refused without sending
  // anything.
  rig.source->start();
  const std::size_t running = rig.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->saveCalibration(linePoints(3), 1); },
                                           "请先停止采集，并选择有效标定方向"));
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->recallCalibration(); }, "请先停止采集再读取标定"));
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->readStoredCalibration(); }, "请先停止采集再读取标定"));
  EXPECT_TRUE(rig.sentSince(running).empty());
}

class FailedWrite : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(FailedWrite, SendsTheAbortAndKeepsThePreviousTable) {
  // Firmware 1.0.3, with a valid table already stored, so that a failed write can be shown to
  // leave it intact.
  EmulatorConfig config = firmwareConfig(1, 0, 3);
  config.userCalibration = storedTable(1, 32, 4800000);
  Rig rig(config);
  rig.connect();
  const std::uint8_t refused = GetParam();
  // The refused opcode fails with kErrBadParameter, which appears as code 2 in the message.
  rig.emulator->refuseOpcode(refused, halvik::vx3600::emu::kErrBadParameter, 1);
  const std::size_t mark = rig.mark();
  // The message carries the refused opcode in decimal, so 0x0C shows as 12.
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->saveCalibration(linePoints(4), 1); },
                                             "VX3600 拒绝命令 " + std::to_string(refused) + "，错误码 2"));
  const auto sent = opcodes(rig.sentSince(mark));
  ASSERT_FALSE(sent.empty());
  // The abort, 0x0E, is the last request sent, and no read-back follows.
  EXPECT_EQ(sent.back(), 0x0E);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x26), 0);  // nothing to read back
  EXPECT_EQ(rig.emulator->snapshot().userCalibration.points, config.userCalibration.points);
}

INSTANTIATE_TEST_SUITE_P(EachStep, FailedWrite, ::testing::Values(0x0B, 0x0C, 0x0D));

TEST(StoredCalibration, AFailedAbortDoesNotHideTheFirstError) {
  Rig rig;
  rig.connect();
  // The finish step fails with kErrOutOfOrder (code 4), and the abort that follows fails as busy.
  rig.emulator->refuseOpcode(0x0D, halvik::vx3600::emu::kErrOutOfOrder);
  rig.emulator->refuseOpcode(0x0E, halvik::vx3600::emu::kErrBusy);
  // The error reported is still the one from 0x0D (13 in decimal), not the one from the abort.
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->saveCalibration(linePoints(3), 1); },
                                             "VX3600 拒绝命令 13，错误码 4"));
}

struct ReadBackCase {
  const char* name;
  std::vector<std::pair<std::int32_t, std::int32_t>> points;  // what the instrument claims to hold
  const char* message;
};

class ReadBack : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBack, DifferencesFailTheWrite) {
  Rig rig;
  rig.connect();
  // Only the reply to the 0x26 read-back is replaced; every other request goes to the emulator.
  rig.tap->intercept = [&](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x26) return std::nullopt;
    StoredTable table = storedTable(1, 32, 4800000);
    table.points = GetParam().points;
    return halvik::vx3600::emu::encodeCalibration(table, true);
  };
  // The points written are 0 at 0, 1500 at 10000 and 3000 at 20000, in thousandths. Each case
  // differs from these by a missing point, one thousandth of value or one code.
  EXPECT_TRUE(throwsWith<std::runtime_error>(
      [&] { rig.source->saveCalibration({{0, 0}, {10000, 1.5}, {20000, 3.0}}, 1); }, GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBack,
    ::testing::Values(ReadBackCase{"Fewer", {{0, 0}, {10000, 1500}}, "标定写入后读回点数不一致"},
                      ReadBackCase{"OtherValue", {{0, 0}, {10000, 1501}, {20000, 3000}}, "标定写入后读回内容不一致"},
                      ReadBackCase{"OtherCode", {{0, 0}, {10001, 1500}, {20000, 3000}}, "标定写入后读回内容不一致"}),
    [](const auto& p) { return std::string(p.param.name); });

// usable: recall succeeds. valid: the raw read reports a table.
struct ConditionCase {
  const char* name;
  std::uint8_t state;
  std::uint16_t gain;
  std::uint32_t millihertz;
  bool usable;
  bool valid;
};

class StoredConditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(StoredConditions, RecallNeedsTheSameGainAndRateTheRawReadDoesNot) {
  const ConditionCase& c = GetParam();
  // Firmware 0.13.5 with gain 16, so a table stored at gain 32 no longer matches.
  EmulatorConfig config = firmwareConfig(0, 13, 5);  // variable gain
  config.gain = 16;
  config.userCalibration = storedTable(c.state, c.gain, c.millihertz);
  Rig rig(config);
  rig.connect();
  // Recall needs state 1 and the gain and rate at which the table was stored. The raw read reports
  // any non-zero state as valid, state 2 included.
  if (c.usable) {
    const auto points = rig.source->recallCalibration();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[2].value, 1000.0);
  } else {
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.source->recallCalibration(); },
                                               "设备没有有效标定，或标定条件已变化"));
  }
  const halvik::DeviceCalibrationTable raw = rig.source->readStoredCalibration();
  EXPECT_EQ(raw.valid, c.valid);
  if (c.state != 0) {
    EXPECT_EQ(raw.gain, c.gain);
    // The raw rate is the stored millihertz over 1000, for example 4800000/1000.
    EXPECT_EQ(raw.sampleRate, (SampleRate{c.millihertz, 1000}));
    ASSERT_EQ(raw.points.size(), 3u);
    EXPECT_EQ(raw.points[0].input, -1000.0);
    EXPECT_EQ(raw.points[2].value, 1000000.0);
  }
}

// 2500 millihertz is 2.5 Hz, unlike the default 4800 Hz.
INSTANTIATE_TEST_SUITE_P(Cases, StoredConditions,
                         ::testing::Values(ConditionCase{"Matching", 1, 16, 4800000, true, true},
                                           ConditionCase{"OtherGain", 1, 32, 4800000, false, true},
                                           ConditionCase{"OtherRate", 1, 16, 2500, false, true},
                                           ConditionCase{"StateTwo", 2, 16, 4800000, false, true},
                                           ConditionCase{"NoneStored", 0, 0, 0, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace driver_test
