/*
 * Tests the helpers that recognise the instrument and name its serial ports on Windows and POSIX.
 * They match a device instance id or sysfs USB id texts against the instrument's vendor and
 * product, cut the USB serial out of the id, and check a PortName buffer. Other helpers build
 * device paths, order port names naturally and format failure messages. Most tests are tables of
 * inputs, each with its expected result.
 */
#include "vx3600/driver/serial_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace halvik::vx3600 {
namespace {

struct InstanceIdCase {
  const char* label;
  std::u16string id;
  bool instrument;
  std::string usbSerial;  // checked only for instruments
};

class InstanceIdTest : public ::testing::TestWithParam<InstanceIdCase> {};

// The prefix must stand at the start, match without regard to ASCII case and be followed directly
// by a backslash; the serial after it keeps its own case.
TEST_P(InstanceIdTest, MatchesPrefixAndCutsSerial) {
  const auto& c = GetParam();
  EXPECT_EQ(isInstrumentInstanceId(c.id), c.instrument);
  if (c.instrument) {
    EXPECT_EQ(usbSerialFromInstanceId(c.id), c.usbSerial);
  }
}

// ExactlyThePrefix ends in the backslash with nothing after it, and still counts as the instrument
// with an empty serial.
INSTANTIATE_TEST_SUITE_P(
    Ids, InstanceIdTest,
    ::testing::Values(
        InstanceIdCase{"UpperCase", u"USB\\VID_0483&PID_7E31\\VX3600-00A1", true, "VX3600-00A1"},
        InstanceIdCase{"LowerCaseKeepsSerialCase", u"usb\\vid_0483&pid_7e31\\Vx3600-aB9", true, "Vx3600-aB9"},
        InstanceIdCase{"MixedCase", u"Usb\\Vid_0483&Pid_7e31\\123", true, "123"},
        InstanceIdCase{"ExactlyThePrefix", u"USB\\VID_0483&PID_7E31\\", true, ""},
        InstanceIdCase{"InterfaceSuffix", u"USB\\VID_0483&PID_7E31&MI_00\\6&1A2B&0&0000", false, ""},
        InstanceIdCase{"PrefixNotAtStart", u"XUSB\\VID_0483&PID_7E31\\SER", false, ""},
        InstanceIdCase{"PrefixInsideId", u"ROOT\\USB\\VID_0483&PID_7E31\\SER", false, ""},
        InstanceIdCase{"PrefixWithoutSeparator", u"USB\\VID_0483&PID_7E31", false, ""},
        InstanceIdCase{"OtherProduct", u"USB\\VID_0483&PID_5740\\SER", false, ""},
        InstanceIdCase{"OtherVendor", u"USB\\VID_0484&PID_7E31\\SER", false, ""},
        InstanceIdCase{"Empty", u"", false, ""},
        // U+0155 has low byte 0x55 ('U'): the test is made before narrowing.
        InstanceIdCase{"WideCharAliasingAscii", u"\u0155SB\\VID_0483&PID_7E31\\SER", false, ""},
        // Locale-dependent upper-casing (dotted capital I) must not decide.
        InstanceIdCase{"NonAsciiLetterInVid", u"USB\\V\u0130D_0483&PID_7E31\\SER", false, ""}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(UsbSerialTest, TakesPartAfterLastBackslashNarrowedToLowByte) {
  // Only the text after the last backslash is the serial, so a nested A\B yields B.
  EXPECT_EQ(usbSerialFromInstanceId(u"USB\\VID_0483&PID_7E31\\A\\B"), "B");
  // Each UTF-16 unit keeps its low 8 bits.
  EXPECT_EQ(usbSerialFromInstanceId(u"USB\\VID_0483&PID_7E31\\S\u0141N"), std::string("S\x41N"));
  EXPECT_EQ(narrowLow8(u"COM\u01337"), std::string("COM\x33" "7"));
}

// Builds a 64-unit zero-filled "PortName" buffer holding the given units.
std::array<char16_t, kPortNameBufferUnits> portBuffer(std::u16string_view units) {
  // Zero-filled, so any value shorter than the buffer is followed by a terminating zero; longer
  // values are cut at the buffer's 64 units.
  std::array<char16_t, kPortNameBufferUnits> buffer{};
  std::copy_n(units.begin(), std::min(units.size(), buffer.size()), buffer.begin());
  return buffer;
}

struct PortNameCase {
  const char* label;
  bool isString;
  std::u16string value;
  std::optional<std::u16string> expected;
};

class PortNameTest : public ::testing::TestWithParam<PortNameCase> {};

TEST_P(PortNameTest, AcceptsOnlyTerminatedComStrings) {
  const auto& c = GetParam();
  const auto buffer = portBuffer(c.value);
  // A name is usable only if the value is a string, starts with upper-case COM and ends at a zero
  // inside the buffer; the result is the text before that zero.
  EXPECT_EQ(usablePortName(c.isString, buffer), c.expected);
}

// 63 characters leave room for the terminating zero and pass; 64 fill every unit with no zero and
// are rejected.
INSTANTIATE_TEST_SUITE_P(
    Names, PortNameTest,
    ::testing::Values(PortNameCase{"Com7", true, u"COM7", u"COM7"},
                      PortNameCase{"Com12", true, u"COM12", u"COM12"},
                      PortNameCase{"LowerCaseCom", true, u"com7", std::nullopt},
                      PortNameCase{"MixedCaseCom", true, u"Com7", std::nullopt},
                      PortNameCase{"Lpt1", true, u"LPT1", std::nullopt},
                      PortNameCase{"ComNotAtStart", true, u" COM7", std::nullopt},
                      PortNameCase{"EmptyValue", true, u"", std::nullopt},
                      PortNameCase{"NotAString", false, u"COM7", std::nullopt},
                      PortNameCase{"SixtyThreeCharacters", true, u"COM" + std::u16string(60, u'9'),
                                   u"COM" + std::u16string(60, u'9')},
                      PortNameCase{"SixtyFourCharactersFillBuffer", true, u"COM" + std::u16string(61, u'9'),
                                   std::nullopt}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(PortNameTest, StopsAtFirstZeroAndRejectsEmptyBuffer) {
  // Length 9 is given so the embedded zero and the COM9 after it stay in the string.
  const std::u16string withTail(u"COM3\0COM9", 9);
  EXPECT_EQ(usablePortName(true, portBuffer(withTail)), u"COM3");
  // An empty span has no terminator and yields nullopt.
  EXPECT_EQ(usablePortName(true, std::span<const char16_t>{}), std::nullopt);
}

TEST(DevicePathTest, WindowsAndPosixForms) {
  struct Case {
    std::string port;
    std::string windows;
    std::string posix;
  };
  // The Windows form always adds the prefix, even to a name that already has it. The POSIX form
  // adds /dev/ only to names with no forward slash, so pts/4 and /dev/ttyACM3 pass through
  // unchanged.
  const std::vector<Case> cases = {
      {"COM7", "\\\\.\\COM7", "/dev/COM7"},
      {"COM12", "\\\\.\\COM12", "/dev/COM12"},
      {"ttyACM0", "\\\\.\\ttyACM0", "/dev/ttyACM0"},
      {"/dev/ttyACM3", "\\\\.\\/dev/ttyACM3", "/dev/ttyACM3"},
      {"pts/4", "\\\\.\\pts/4", "pts/4"},
      {"\\\\.\\COM3", "\\\\.\\COM3", "/dev/\\\\.\\COM3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsDevicePath(c.port), c.windows) << c.port;
    EXPECT_EQ(posixDevicePath(c.port), c.posix) << c.port;
  }
  // The Windows prefix is the four characters \ \ . \ before the name.
  EXPECT_EQ(windowsDevicePath("COM12").size(), 4u + 5u);
}

TEST(UsbIdsTest, MatchesSysfsTexts) {
  struct Case {
    std::string vendor;
    std::string product;
    bool instrument;
  };
  // Surrounding spaces and newlines are ignored and hex case does not matter, but each id must be
  // exactly four digits: 00483 and 7e3 fail, as do empty texts.
  const std::vector<Case> cases = {
      {"0483\n", "7e31\n", true},  {"0483", "7E31", true},     {" 0483 ", "7e31", true},
      {"0483\n", "5740\n", false}, {"0484\n", "7e31\n", false}, {"", "", false},
      {"00483", "7e31", false},    {"0483", "7e3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInstrumentUsbIds(c.vendor, c.product), c.instrument) << c.vendor << "/" << c.product;
  }
}

TEST(NaturalOrderTest, SortsDigitRunsByValue) {
  std::vector<std::string> names = {"/dev/ttyACM10", "/dev/ttyUSB0", "/dev/ttyACM2", "/dev/ttyACM0",
                                    "/dev/ttyACM1",  "COM10",        "COM9",         "COM07",
                                    "COM7",          "COM",          "/dev/ttyACM02"};
  // Digit runs compare by value, so ACM2 sorts before ACM10. When values are equal, the
  // zero-padded form comes first (ACM02 before ACM2, COM07 before COM7), and a name that is a
  // prefix of another comes first (COM).
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
  const std::vector<std::string> expected = {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM02", "/dev/ttyACM2",
                                             "/dev/ttyACM10", "/dev/ttyUSB0", "COM",          "COM07",
                                             "COM7",          "COM9",          "COM10"};
  EXPECT_EQ(names, expected);
}

TEST(NaturalOrderTest, IsIrreflexiveAndAsymmetric) {
  const std::vector<std::string> names = {"", "a", "a1", "a01", "a10", "a2b", "a2c", "b", "1", "01", "x9y"};
  // std::sort needs a strict weak ordering: no name is less than itself, and for each distinct
  // pair exactly one direction holds, so even 1 and 01 are told apart.
  for (const auto& a : names) {
    EXPECT_FALSE(naturalLess(a, a)) << a;
    for (const auto& b : names) {
      if (a != b) {
        EXPECT_NE(naturalLess(a, b), naturalLess(b, a)) << a << " vs " << b;
      }
    }
  }
}

TEST(SerialErrorTest, AppendsSystemErrorAndAdvice) {
  // The message is the failure text, then a parenthesised part holding the platform's error number
  // and advice. 4294967295 prints as an unsigned value without wrapping, and posixSerialError
  // gives the number a different label.
  const std::runtime_error windows = serialError(kSerialOpenFailed, 5);
  EXPECT_STREQ(windows.what(), "无法打开 VX3600 串口（Windows 错误 5；请检查设备连接，并关闭占用串口的其他上位机）");
  const std::runtime_error large = serialError(kSerialReadFailed, 4294967295u);
  EXPECT_STREQ(large.what(), "VX3600 串口读取失败（Windows 错误 4294967295；请检查设备连接，并关闭占用串口的其他上位机）");
  const std::runtime_error posix = posixSerialError(kSerialWriteFailed, 110);
  EXPECT_STREQ(posix.what(), "VX3600 串口写入失败（系统错误 110；请检查设备连接，并关闭占用串口的其他上位机）");
}

TEST(SerialErrorTest, EveryFailureTextClassifiesAsPortInUse) {
  // Every failure text, from either builder, contains the substring the test name ties to a port
  // in use, and the Windows form starts with the text itself.
  for (const auto text : {kSerialEnumerateFailed, kSerialOpenFailed, kSerialReadConfigFailed, kSerialConfigureFailed,
                          kSerialWriteFailed, kSerialReadFailed}) {
    EXPECT_NE(std::string(serialError(text, 2).what()).find("占用"), std::string::npos) << text;
    EXPECT_NE(std::string(posixSerialError(text, 2).what()).find("占用"), std::string::npos) << text;
    EXPECT_TRUE(std::string(serialError(text, 2).what()).starts_with(text));
  }
}

}  // namespace
}  // namespace halvik::vx3600
