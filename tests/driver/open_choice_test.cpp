// Which instrument an open picks, and how the discovered list reaches the caller's buffers,
// over fake discovery lists; and the entry checks of the discovery and open functions.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capi/discovery.h"
#include "halvik_daq.h"

namespace {

using halvik::capi::chooseEndpoint;
using halvik::vx3600::SerialEndpoint;

// Two endpoints whose ports and USB serials all differ, so a match on either field picks out
// exactly one of them.
const std::vector<SerialEndpoint> kTwo = {{"COM3", "A1"}, {"COM7", "B2"}};

// One choice to check: `name` also becomes the test's name, `requested` is the text handed to
// chooseEndpoint, and an empty `expected` means no endpoint may be chosen.
struct ChoiceCase {
  const char* name;
  std::string requested;
  std::vector<SerialEndpoint> found;
  std::optional<SerialEndpoint> expected;
};

// GoogleTest finds this overload by argument lookup and prints only the case name in failure
// messages, instead of the raw bytes of the whole struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class OpenChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Presence is compared with ASSERT first, so the test stops before dereferencing `expected` when
// only one side holds a value.
TEST_P(OpenChoice, PicksTheExpectedEndpoint) {
  const ChoiceCase& c = GetParam();
  const auto chosen = chooseEndpoint(c.requested, c.found);
  ASSERT_EQ(chosen.has_value(), c.expected.has_value());
  if (!chosen) return;
  EXPECT_EQ(chosen->port, c.expected->port);
  EXPECT_EQ(chosen->usbSerial, c.expected->usbSerial);
}

// The name generator returns each case's `name`, so every name must be unique and made only of
// letters, digits and underscores for GoogleTest to accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenChoice,
    ::testing::Values(
        ChoiceCase{"NothingAskedNothingFound", "", {}, std::nullopt},
        ChoiceCase{"NothingAskedTakesTheFirst", "", kTwo, SerialEndpoint{"COM3", "A1"}},
        ChoiceCase{"ByPort", "COM7", kTwo, SerialEndpoint{"COM7", "B2"}},
        ChoiceCase{"ByUsbSerial", "B2", kTwo, SerialEndpoint{"COM7", "B2"}},
        // The instrument came back on another port: its serial still finds it.
        ChoiceCase{"SerialAfterThePortChanged", "B2", {{"COM3", "A1"}, {"COM12", "B2"}}, SerialEndpoint{"COM12", "B2"}},
        // Each endpoint is tried on port and serial before the next: the first one wins
        // although its port does not match.
        ChoiceCase{"EarlierSerialBeatsLaterPort", "COM7", {{"COM3", "COM7"}, {"COM7", "B2"}},
                   SerialEndpoint{"COM3", "COM7"}},
        ChoiceCase{"FirstOfTwoWithTheSamePort", "COM3", {{"COM3", "A1"}, {"COM3", "A2"}}, SerialEndpoint{"COM3", "A1"}},
        // A port discovery did not list is still tried by name.
        ChoiceCase{"UnlistedNameWithNothingFound", "COM9", {}, SerialEndpoint{"COM9", ""}},
        ChoiceCase{"UnlistedNameBesideOthers", "/dev/pts/4", kTwo, SerialEndpoint{"/dev/pts/4", ""}},
        // Matching is exact: another letter case or a prefix is an unlisted name.
        ChoiceCase{"LetterCaseMatters", "com7", kTwo, SerialEndpoint{"com7", ""}},
        ChoiceCase{"PrefixDoesNotMatch", "COM", kTwo, SerialEndpoint{"COM", ""}},
        // An instrument without a USB serial is not matched by every unknown name.
        ChoiceCase{"EmptySerialMatchesNoName", "X9", {{"COM5", ""}}, SerialEndpoint{"X9", ""}}),
    [](const ::testing::TestParamInfo<ChoiceCase>& p) { return std::string(p.param.name); });

// An endpoint without a USB serial still gets its tab, so "COM7" with an empty serial ends the
// text as "COM7\t".
TEST(PortListText, TabBetweenFieldsLineFeedBetweenEndpointsNoTrailingLineFeed) {
  EXPECT_EQ(halvik::capi::portListText({}), "");
  const std::vector<SerialEndpoint> one = {{"COM3", "A1"}};
  EXPECT_EQ(halvik::capi::portListText(one), "COM3\tA1");
  const std::vector<SerialEndpoint> two = {{"COM3", "A1"}, {"COM7", ""}};
  EXPECT_EQ(halvik::capi::portListText(two), "COM3\tA1\nCOM7\t");
}

// The buffer is filled with 'x' before each test, so any byte still 'x' was never written. The
// count starts at 99, so a written count is plain to see.
class PortListBuffer : public ::testing::Test {
 protected:
  // The text is "COM3\tA1\nCOM7\t": 7 + 1 + 5 bytes, so it needs 14 bytes with its NUL.
  const std::vector<SerialEndpoint> endpoints = {{"COM3", "A1"}, {"COM7", ""}};  // 13 bytes of text
  char buffer[32];
  std::uint32_t count = 99;
  void SetUp() override { std::memset(buffer, 'x', sizeof buffer); }
};

// The count is reported even with a null buffer. A capacity of 0 writes no byte, not even a NUL,
// into a real buffer.
TEST_F(PortListBuffer, SizeQueryWritesNothing) {
  EXPECT_EQ(halvik::capi::writePortList(endpoints, nullptr, 0, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(halvik::capi::writePortList(endpoints, buffer, 0, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(buffer[0], 'x');
}

// With capacity 10, the first 9 text bytes "COM3\tA1\nC" are kept and a NUL goes into byte 9, so
// the cut text is still terminated inside the capacity. Byte 10 stays 'x'.
TEST_F(PortListBuffer, ShortBufferKeepsWhatFitsAndReportsTooSmall) {
  EXPECT_EQ(halvik::capi::writePortList(endpoints, buffer, 10, &count), HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(halvik_daq_last_error(), "Output port string buffer too small");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buffer, 10), std::string("COM3\tA1\nC\0", 10));
  EXPECT_EQ(buffer[10], 'x');
}

// Capacity 13 holds the text but not its NUL: 12 characters plus the NUL are kept, which drops the
// trailing tab.
TEST_F(PortListBuffer, BufferOneByteShortOfTheNulIsTooSmall) {
  EXPECT_EQ(halvik::capi::writePortList(endpoints, buffer, 13, &count), HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(buffer), "COM3\tA1\nCOM7");
}

// 13 text bytes plus the NUL fill exactly 14, and the byte after them is left alone.
TEST_F(PortListBuffer, ExactFitWithNulSucceeds) {
  EXPECT_EQ(halvik::capi::writePortList(endpoints, buffer, 14, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(std::string(buffer), "COM3\tA1\nCOM7\t");
  EXPECT_EQ(buffer[14], 'x');
}

// An empty list still succeeds, with a count of 0 and a lone NUL in the buffer.
TEST_F(PortListBuffer, NoEndpointsGiveTheEmptyText) {
  EXPECT_EQ(halvik::capi::writePortList({}, buffer, sizeof buffer, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_STREQ(buffer, "");
}

// 0x5A marks bytes never written. Texts longer than a field keep 127 port and 63 serial characters
// before their NUL.
TEST(DeviceEntries, CountsAllFillsWhatFitsAndTruncatesLongTexts) {
  const std::vector<SerialEndpoint> endpoints = {{std::string(200, 'p'), std::string(80, 's')}, {"COM7", "B2"}};
  HalvikDaqDeviceEntry entries[3];
  std::memset(entries, 0x5A, sizeof entries);
  std::uint32_t count = 0;

  EXPECT_EQ(halvik::capi::writeDeviceEntries(endpoints, nullptr, 0, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(count, 2u);

  // Capacity 1 with two instruments is not an error: the caller compares the count.
  EXPECT_EQ(halvik::capi::writeDeviceEntries(endpoints, entries, 1, &count), HALVIK_DAQ_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(entries[0].port), std::string(127, 'p'));
  EXPECT_EQ(std::string(entries[0].usb_serial), std::string(63, 's'));
  // Capacity 1 leaves the second entry untouched.
  EXPECT_EQ(static_cast<unsigned char>(entries[1].port[0]), 0x5Au);

  EXPECT_EQ(halvik::capi::writeDeviceEntries(endpoints, entries, 3, &count), HALVIK_DAQ_OK);
  EXPECT_STREQ(entries[1].port, "COM7");
  EXPECT_STREQ(entries[1].usb_serial, "B2");
  // The whole entry is zeroed before the texts go in.
  for (std::size_t i = 5; i < sizeof entries[1].port; ++i) ASSERT_EQ(entries[1].port[i], 0) << i;
  // "COM7" puts its NUL at byte 4 and "B2" at byte 2, so the padding checks start just after
  // those.
  for (std::size_t i = 3; i < sizeof entries[1].usb_serial; ++i) ASSERT_EQ(entries[1].usb_serial[i], 0) << i;
  // A capacity larger than the list does not touch the entries beyond it.
  EXPECT_EQ(static_cast<unsigned char>(entries[2].port[0]), 0x5Au);
}

// The exported functions over this machine's real discovery.

TEST(DiscoveryEntry, NullCountIsRefused) {
  // The entry and text buffers are valid, so the null count alone causes the refusal, and both
  // functions give the same message.
  HalvikDaqDeviceEntry entry{};
  char text[8];
  EXPECT_EQ(halvik_daq_discover(&entry, 1, nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "out_count must not be NULL");
  EXPECT_EQ(halvik_daq_discover_ports(text, sizeof text, nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "out_count must not be NULL");
}

// The counts start at 12345 so that a written count shows. The test holds whatever is attached,
// since it only needs both functions to report the same number.
TEST(DiscoveryEntry, RecordsAndTextAgreeOnTheCount) {
  std::uint32_t records = 12345;
  ASSERT_EQ(halvik_daq_discover(nullptr, 0, &records), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_STREQ(halvik_daq_last_error(), "");
  std::uint32_t lines = 12345;
  ASSERT_EQ(halvik_daq_discover_ports(nullptr, 0, &lines), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_EQ(records, lines);
}

TEST(OpenEntry, NullHandleOutputIsRefused) {
  EXPECT_EQ(halvik_daq_open("COM3", nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "out_handle must not be NULL");
}

TEST(OpenEntry, NoInstrumentAndNoPortIsNotFound) {
  std::uint32_t attached = 0;
  ASSERT_EQ(halvik_daq_discover(nullptr, 0, &attached), HALVIK_DAQ_OK);
  if (attached != 0) GTEST_SKIP() << "an instrument is attached to this machine";
  // A null and an empty port name both mean no port was asked for, so with nothing discovered
  // there is no name left to try.
  for (const char* port : {static_cast<const char*>(nullptr), ""}) {
    HalvikDaqHandle handle = reinterpret_cast<HalvikDaqHandle>(&attached);  // must come back null
    EXPECT_EQ(halvik_daq_open(port, &handle), HALVIK_DAQ_ERROR_NOT_FOUND);
    EXPECT_STREQ(halvik_daq_last_error(), "No HALVIK VX3600 device found on USB");
    EXPECT_EQ(handle, nullptr);
  }
}

}  // namespace
