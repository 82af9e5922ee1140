// The firmware gates: each predicate at its boundaries, and what each gate changes in a
// connected Source.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "driver_rig.h"
#include "vx3600/driver/firmware_gates.h"

namespace driver_test {
namespace {

namespace fw = halvik::vx3600::firmware;
using halvik::vx3600::firmwareNumber;

// One firmware version and the expected result of each gate predicate at that version, in the
// order checked below.
struct GateRow {
  std::uint8_t major, minor, patch;
  bool accepted, packetTiming, fixedGain, extendedCalibration, electrical, rateIndependent, portable, trimsDash,
      protocolZero, tedsPages, settling;
};

// Every boundary of every gate, with the versions on both sides.
constexpr GateRow kGateRows[] = {
    // maj min pat  acc    timing fixed  ext    elec   rateI  port   dash   proto0 pages  settle
    {0, 12, 255, true, false, false, false, false, false, false, false, true, false, false},
    {0, 13, 0, true, true, false, false, false, false, false, false, true, false, false},
    {0, 13, 9, true, true, false, false, false, false, false, false, true, false, false},
    {0, 14, 0, true, true, true, false, false, false, false, false, true, false, false},
    {0, 14, 9, true, true, true, false, false, false, false, false, true, false, false},
    {0, 15, 0, false, true, true, false, false, false, false, false, true, false, false},
    {0, 17, 6, false, true, true, false, false, false, false, false, true, false, false},
    {0, 17, 7, true, true, true, false, false, false, false, false, true, false, false},
    {0, 17, 8, true, true, true, true, false, false, false, false, true, false, false},
    {0, 17, 9, true, true, true, true, false, false, false, false, true, false, false},
    {0, 17, 10, true, true, true, true, false, false, false, false, true, false, true},
    {0, 17, 11, true, true, true, true, true, false, false, false, true, false, true},
    {0, 17, 12, true, true, true, true, true, true, false, false, true, false, true},
    {0, 17, 13, true, true, true, true, true, true, true, false, true, false, true},
    {0, 17, 14, true, true, true, true, true, true, true, false, true, false, true},
    {0, 17, 15, true, true, true, true, true, true, true, true, true, false, true},
    {0, 17, 16, true, true, true, true, true, true, true, true, false, false, true},
    {0, 17, 17, true, true, true, true, true, true, true, true, false, true, true},
    {0, 17, 19, true, true, true, true, true, true, true, true, false, true, true},
    {0, 17, 20, false, true, true, true, true, true, true, true, false, true, false},
    {0, 18, 0, false, true, true, true, true, true, true, true, false, true, false},
    {1, 0, 0, true, true, true, true, true, true, true, true, false, true, true},
    {1, 0, 99, true, true, true, true, true, true, true, true, false, true, true},
    {1, 0, 100, false, true, true, true, true, true, true, true, false, true, false},
    {1, 1, 0, false, true, true, true, true, true, true, true, false, true, false},
};

// Each version is packed by firmwareNumber and passed to every predicate. For example, the rows
// make accepted rise at 0.17.7, fall at 0.17.20, return at 1.0.0 and fall again at 1.0.100.
TEST(FirmwareGates, EveryPredicateAtEveryBoundary) {
  for (const GateRow& row : kGateRows) {
    const std::uint32_t v = firmwareNumber(row.major, row.minor, row.patch);
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) + "." + std::to_string(row.patch));
    EXPECT_EQ(fw::accepted(v), row.accepted);
    EXPECT_EQ(fw::supportsPacketTiming(v), row.packetTiming);
    EXPECT_EQ(fw::hasFixedGain(v), row.fixedGain);
    EXPECT_EQ(fw::supportsExtendedCalibration(v), row.extendedCalibration);
    EXPECT_EQ(fw::supportsElectrical(v), row.electrical);
    EXPECT_EQ(fw::isElectricalRateIndependent(v), row.rateIndependent);
    EXPECT_EQ(fw::supportsPortableCalibration(v), row.portable);
    EXPECT_EQ(fw::trimsUsbIdentityDash(v), row.trimsDash);
    EXPECT_EQ(fw::acceptsMeasurementProtocolZero(v), row.protocolZero);
    EXPECT_EQ(fw::supportsTedsPages(v), row.tedsPages);
    EXPECT_EQ(fw::needsExcitationSettling(v), row.settling);
  }
}

// What a connected Source shows of each gate, for every accepted row of the table.
TEST(FirmwareGates, ConnectedSourceFollowsTheGates) {
  for (const GateRow& row : kGateRows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) + "." + std::to_string(row.patch));
    // A new Rig for each row, so no state carries over from one version to the next.
    Rig rig(firmwareConfig(row.major, row.minor, row.patch));
    // A rejected version must fail connect with the fixed message giving the supported range.
    // Nothing else is checked for it.
    if (!row.accepted) {
      EXPECT_TRUE(throwsWith<std::runtime_error>(
          [&] { rig.connect(); }, "该固件的数据单位尚未核实，暂不支持采集；支持 0.17.7 至 0.17.19 及 1.0.x"));
      continue;
    }
    ASSERT_NO_THROW(rig.connect());
    Source& s = *rig.source;
    const auto list = s.channels();
    // Electrical firmware adds a second channel; the other channel checks use list[0].
    ASSERT_EQ(list.size(), row.electrical ? 2u : 1u);
    // Fixed-gain firmware offers only gain 32; otherwise gains 1 to 32 in powers of two.
    const std::vector<std::uint16_t> gains =
        row.fixedGain ? std::vector<std::uint16_t>{32} : std::vector<std::uint16_t>{1, 2, 4, 8, 16, 32};
    EXPECT_EQ(list[0].supportedGains, gains);
    EXPECT_EQ(s.supportsExcitationPreheat(), row.electrical);
    EXPECT_EQ(s.supportsPortableCalibration(), row.portable);
    if (row.electrical) {
      EXPECT_EQ(list[1].electricalRateIndependent, row.rateIndependent);
    }
    // The USB serial "VX3600-0042" has no trailing dash, so the identity is the same on every row.
    EXPECT_EQ(list[0].deviceId, "vx3600/VX3600-0042");

    // Packet timing shows as a time anchor on the first block; settling as a 20 ms pause at start.
    const std::size_t before = rig.tap->sleeps.size();
    s.start();
    // Only sleeps added by start are counted, so sleeps during connect do not affect the check.
    EXPECT_EQ(rig.tap->sleeps.size() - before, row.settling ? 1u : 0u);
    if (row.settling) {
      EXPECT_EQ(rig.tap->sleeps.back(), 20ms);
    }
    const auto blocks = rig.readSamples(1);
    ASSERT_FALSE(blocks.empty());
    // The first block carries a time anchor exactly when the row has packet timing.
    EXPECT_EQ(blocks.front()->timeAnchor.has_value(), row.packetTiming);
    s.stop();
  }
}

TEST(FirmwareGates, TrailingDashOfTheUsbSerialIsDroppedFrom0_17_15) {
  struct Case {
    std::uint8_t patch;
    const char* usbSerial;
    const char* deviceId;
  };
  // Patch 14 keeps the dash and patch 15 drops it. A serial that does not start "VX3600" keeps its
  // dash, and an empty serial falls back to the port name "COM7".
  const Case cases[] = {
      {14, "VX3600-0042-", "vx3600/VX3600-0042-"},
      {15, "VX3600-0042-", "vx3600/VX3600-0042"},
      {15, "VX3600-", "vx3600/VX3600"},
      {15, "ACME-0042-", "vx3600/ACME-0042-"},  // only an instrument serial is trimmed
      {15, "", "vx3600/COM7"},                 // no USB serial: the port names the device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usbSerial);
    Rig rig(firmwareConfig(0, 17, c.patch));
    rig.connect({"COM7", c.usbSerial});
    EXPECT_EQ(rig.source->channels()[0].deviceId, c.deviceId);
  }
}

TEST(FirmwareGates, MeasurementProtocolZeroOnlyBelow0_17_16) {
  struct Case {
    std::uint8_t patch;
    std::uint8_t protocol;
    bool accepted;
  };
  // Protocol 0 passes at .15 but not at .16, protocol 1 passes at .16, and protocol 2 fails on
  // both sides.
  const Case cases[] = {{15, 0, true}, {16, 0, false}, {16, 1, true}, {15, 2, false}, {19, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.patch) + "/" + std::to_string(c.protocol));
    EmulatorConfig config = firmwareConfig(0, 17, c.patch);
    config.measurementProtocol = c.protocol;
    Rig rig(config);
    if (!c.accepted) {
      EXPECT_TRUE(throwsWith<std::runtime_error>([&] { rig.connect(); }, "VX3600 测量类型协议版本不兼容"));
      // A refused protocol ends connect after its first command, so 0xF0 is the only opcode sent.
      EXPECT_EQ(opcodes(rig.sentSince(0)), std::vector<std::uint8_t>{0xF0});
      continue;
    }
    rig.connect();
    const auto sent = opcodes(rig.sentSince(0));
    // Opcode 0x35 is sent, and the channel has a measurement, only when the protocol is 1.
    const bool asked = std::find(sent.begin(), sent.end(), 0x35) != sent.end();
    EXPECT_EQ(asked, c.protocol == 1);
    EXPECT_EQ(rig.source->channels()[0].measurement.has_value(), c.protocol == 1);
  }
}

}  // namespace
}  // namespace driver_test
