// Opening the emulated instrument through the C interface and the real serial transport on a
// pseudo-terminal: the identity reaches the device information, the port is held exclusively,
// and a port that does not exist fails with the serial open text.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "halvik_daq.h"

namespace e2e {
namespace {

// Owns a handle for the length of a test.
struct Handle {
  HalvikDaqHandle h = nullptr;
  ~Handle() { halvik_daq_close(h); }
};

std::string serialOpenText(int error) {
  return "无法打开 VX3600 串口（系统错误 " + std::to_string(error) + "；请检查设备连接，并关闭占用串口的其他上位机）";
}

#define REQUIRE_EMULATOR()                                                          \
  if (emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program"

struct IdentityCase {
  const char* name;
  std::vector<std::string> options;
  const char* serial;
  std::uint8_t major, minor, patch;
  std::uint8_t teds;
  std::uint8_t preheatSupported;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class EndToEndOpen : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(EndToEndOpen, DeviceInformationShowsTheEmulatorsIdentity) {
  REQUIRE_EMULATOR();
  const IdentityCase& c = GetParam();
  EmulatorProcess emu(c.options);

  Handle session;
  ASSERT_EQ(halvik_daq_open(emu.port().c_str(), &session.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_NE(session.h, nullptr);
  EXPECT_STREQ(halvik_daq_last_error(), "");

  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(session.h, &info), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_EQ(std::string(info.resource), emu.port());
  EXPECT_STREQ(info.model, "VX3600");
  EXPECT_STREQ(info.vendor, "HALVIK");
  EXPECT_STREQ(info.serial, c.serial);
  EXPECT_EQ(info.firmware_major, c.major);
  EXPECT_EQ(info.firmware_minor, c.minor);
  EXPECT_EQ(info.firmware_patch, c.patch);
  EXPECT_EQ(info.simulated, 0);
  EXPECT_EQ(info.streaming, 0);
  EXPECT_EQ(info.teds_present, c.teds);
  EXPECT_EQ(info.portable_calibration_stored, 0);  // the emulator stores no portable record unless given one
  EXPECT_EQ(info.excitation_preheat_supported, c.preheatSupported);
  EXPECT_EQ(info.excitation_preheat_enabled, 0);
  EXPECT_EQ(info.sample_rate_hz, 4800.0);
}

INSTANTIATE_TEST_SUITE_P(
    Identities, EndToEndOpen,
    ::testing::Values(IdentityCase{"Firmware1_0_3WithTeds", {"--device-serial", "E2E-0042"}, "E2E-0042", 1, 0, 3, 1, 1},
                      IdentityCase{"Firmware0_17_12WithoutTeds",
                                   {"--firmware", "0.17.12", "--device-serial", "HV36B7", "--no-teds"},
                                   "HV36B7",
                                   0,
                                   17,
                                   12,
                                   0,
                                   1},
                      // Before electrical values there is no excitation preheat to offer.
                      IdentityCase{"Firmware0_17_9WithoutElectricalValues", {"--firmware", "0.17.9"}, "HV36A0042", 0, 17, 9, 1, 0}),
    [](const ::testing::TestParamInfo<IdentityCase>& p) { return std::string(p.param.name); });

struct HandshakeCase {
  const char* name;
  std::vector<std::string> options;
  std::string fault;  // applied before the open, empty for none
  HalvikDaqStatus status;
  const char* text;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class EndToEndHandshakeFailure : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(EndToEndHandshakeFailure, FailsWithTheDriversTextAndReleasesThePort) {
  REQUIRE_EMULATOR();
  const HandshakeCase& c = GetParam();
  EmulatorProcess emu(c.options);
  if (!c.fault.empty()) {
    ASSERT_TRUE(emu.fault(c.fault)) << "the emulator did not confirm " << c.fault;
  }
  // Twice: a port left open by the first attempt would make the second one busy.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    HalvikDaqHandle handle = reinterpret_cast<HalvikDaqHandle>(&handle);
    EXPECT_EQ(halvik_daq_open(emu.port().c_str(), &handle), c.status);
    EXPECT_STREQ(halvik_daq_last_error(), c.text);
    EXPECT_EQ(handle, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, EndToEndHandshakeFailure,
    ::testing::Values(
        // The reply time-out text also mentions a busy device; the time-out wins.
        HandshakeCase{"NoAnswer", {}, "silent:0xF0", HALVIK_DAQ_ERROR_TIMEOUT,
                      "VX3600 应答超时，请检查 USB 连接或设备是否被占用"},
        // A refusal is a failure of the instrument, even with its own code for "busy".
        HandshakeCase{"StatusReadRefusedAsBusy", {}, "refuse:0x06:3", HALVIK_DAQ_ERROR_IO, "VX3600 拒绝命令 6，错误码 3"},
        HandshakeCase{"AnotherInstrument", {}, "identity:VX9000:ACME", HALVIK_DAQ_ERROR_IO,
                      "设备身份不是 HALVIK VX3600，连接已取消"},
        HandshakeCase{"FirmwareTooOld", {"--firmware", "0.16.4"}, "", HALVIK_DAQ_ERROR_IO,
                      "该固件的数据单位尚未核实，暂不支持采集；支持 0.17.7 至 0.17.19 及 1.0.x"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& p) { return std::string(p.param.name); });

TEST(EndToEndOpenFailures, SecondOpenOfAHeldPortIsBusy) {
  REQUIRE_EMULATOR();
  EmulatorProcess emu({});
  Handle first;
  ASSERT_EQ(halvik_daq_open(emu.port().c_str(), &first.h), HALVIK_DAQ_OK) << halvik_daq_last_error();

  Handle second;
  second.h = reinterpret_cast<HalvikDaqHandle>(&second);  // must come back null
  EXPECT_EQ(halvik_daq_open(emu.port().c_str(), &second.h), HALVIK_DAQ_ERROR_BUSY);
  EXPECT_EQ(second.h, nullptr);
  // The exclusive open refuses with EBUSY; a privileged process passes that and meets the lock.
  const std::string text = halvik_daq_last_error();
  EXPECT_TRUE(text == serialOpenText(EBUSY) || text == serialOpenText(EWOULDBLOCK)) << text;

  // The first session is untouched and the port is free again once it closes.
  HalvikDaqDeviceInfo info{};
  EXPECT_EQ(halvik_daq_get_info(first.h, &info), HALVIK_DAQ_OK) << halvik_daq_last_error();
  halvik_daq_close(first.h);
  first.h = nullptr;
  EXPECT_EQ(halvik_daq_open(emu.port().c_str(), &second.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
}

TEST(EndToEndOpenFailures, PortThatDoesNotExistFailsWithTheOpenText) {
  HalvikDaqHandle handle = reinterpret_cast<HalvikDaqHandle>(&handle);
  EXPECT_EQ(halvik_daq_open("/dev/halvik-vx3600-no-such-port", &handle), HALVIK_DAQ_ERROR_BUSY);
  EXPECT_EQ(std::string(halvik_daq_last_error()), serialOpenText(ENOENT));
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace e2e
