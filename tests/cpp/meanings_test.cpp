// The English meanings the C++ wrapper gives the library's texts: the page's tables read the
// way the Python package and halvik-daq read them (a fixture page shows each rule), and the
// real page built into the SDK.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "halvik_daq.hpp"

namespace {

using halvik::daq::detail::describe;
using halvik::daq::detail::parse_messages;

// The fixture page holds one table per kind: a status table (Status, Name, Meaning), a message
// table (Text, Status, Meaning) whose texts may carry {placeholders}, a table with other headers
// whose row must not be read as a message, and two number tables that expand an error number into
// a name and a phrase. The prose line with a bar checks that only real tables are parsed.
constexpr const char* kFixturePage = R"(# Messages

Prose | with a bar is not a table.

| Status | Name | Meaning |
|---|---|---|
| -3 | `HALVIK_DAQ_ERROR_IO` | The instrument failed. |
| -5 | `HALVIK_DAQ_ERROR_BUSY` | The port is in use. |

| Text | Status | Meaning |
|---|---|---|
| `Sample rate must be a positive number` | -1 | The rate is not positive. |
| `VX3600 拒绝命令 {opcode}，错误码 {code}` | -3 | The instrument refused command {opcode} with code {code}. |
| `VX3600 拒绝命令 1，错误码 {code}` | -3 | The instrument refused to start (code {code}). |
| `无法打开 VX3600 串口（系统错误 {errno}；{advice}）` | -5 | The port could not be opened. |
| `无法打开 VX3600 串口（Windows 错误 {winerror}；{advice}）` | -5 | The COM port could not be opened. |
| `Timed out after {what}` | -4 | A wait for {what} ran out. |

| Other | table |
|---|---|
| `Sample rate must be a positive number` | not a message row |

| 系统错误 | Name | halvik-daq says | Meaning |
|---|---|---|---|
| 2 | ENOENT | no such port | No device of that name. |

| Windows 错误 | Name | halvik-daq says | Meaning |
|---|---|---|---|
| 5 | ERROR_ACCESS_DENIED | port in use | Another program has it. |
)";

// One row of the parameterised test: a label, the library's text, the status passed in, and the
// exact meaning expected, empty where describe should give nothing.
struct Case {
  const char* what;
  const char* text;
  HalvikDaqStatus status;
  const char* meaning;
};

// Lets gtest print a case by its label instead of its raw bytes, so a failing case is named in the
// output.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class FixtureMeanings : public testing::TestWithParam<Case> {};

TEST_P(FixtureMeanings, GiveTheRowsMeaning) {
  // Static, so the fixture page is parsed once and the table is shared by every case of the suite.
  static const auto table = parse_messages(kFixturePage);
  const Case& c = GetParam();
  EXPECT_EQ(describe(table, c.text, c.status), c.meaning) << c.what;
}

// Traced from the fixture: the text with command 1 matches both the {opcode} row and the row with
// a literal 1, and the more specific one wins. System error 2 is in its number table, so "no such
// port (system error 2, ENOENT). " comes before the row's meaning and the table's meaning after
// it. 99 is not listed, so only "system error 99. " is put in front. "x2" is not digits, so no row
// matches and the status -5 meaning is used. A trailing placeholder takes the rest, bar included,
// but may not be empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, FixtureMeanings,
    testing::Values(
        Case{"a fixed text", "Sample rate must be a positive number", HALVIK_DAQ_ERROR_INVALID_ARGUMENT,
             "The rate is not positive."},
        Case{"only the whole text matches", "Sample rate must be a positive number!", HALVIK_DAQ_ERROR_INVALID_ARGUMENT,
             ""},
        Case{"placeholders filled into the meaning", "VX3600 拒绝命令 7，错误码 3", HALVIK_DAQ_ERROR_IO,
             "The instrument refused command 7 with code 3."},
        Case{"the most specific row wins", "VX3600 拒绝命令 1，错误码 5", HALVIK_DAQ_ERROR_IO,
             "The instrument refused to start (code 5)."},
        Case{"a known system error number says what it is", "无法打开 VX3600 串口（系统错误 2；请检查）",
             HALVIK_DAQ_ERROR_BUSY, "no such port (system error 2, ENOENT). The port could not be opened. No device of that name."},
        Case{"an unknown system error number is named", "无法打开 VX3600 串口（系统错误 99；请检查）",
             HALVIK_DAQ_ERROR_BUSY, "system error 99. The port could not be opened."},
        Case{"a system error number is digits only", "无法打开 VX3600 串口（系统错误 x2；请检查）",
             HALVIK_DAQ_ERROR_BUSY, "The port is in use."},
        Case{"Windows error numbers have their own table", "无法打开 VX3600 串口（Windows 错误 5；请检查）",
             HALVIK_DAQ_ERROR_BUSY,
             "port in use (Windows error 5, ERROR_ACCESS_DENIED). The COM port could not be opened. Another program has it."},
        Case{"a placeholder at the end takes the rest", "Timed out after the first sample | twice", HALVIK_DAQ_ERROR_TIMEOUT,
             "A wait for the first sample | twice ran out."},
        Case{"a placeholder needs a character", "Timed out after ", HALVIK_DAQ_ERROR_TIMEOUT, ""},
        Case{"no row: the status's meaning", "something else", HALVIK_DAQ_ERROR_IO, "The instrument failed."},
        Case{"no row, unknown status: nothing", "something else", HALVIK_DAQ_ERROR_UNKNOWN, ""}),
    [](const testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The page the SDK was built with: what users of the wrapper get.
TEST(BuiltInMeanings, ComeFromTheSdksMessagesPage) {
  // Only a phrase is searched for, so the real page's wording around it may change without
  // breaking the test.
  const std::string missing = halvik::daq::meaning_of("No HALVIK VX3600 device found on USB", HALVIK_DAQ_ERROR_NOT_FOUND);
  EXPECT_NE(missing.find("No instrument is attached"), std::string::npos) << missing;
  const std::string absent = halvik::daq::meaning_of(
      "无法打开 VX3600 串口（系统错误 2；请检查设备连接，并关闭占用串口的其他上位机）", HALVIK_DAQ_ERROR_BUSY);
  // rfind with position 0 returns 0 only when the meaning starts with the expanded system-error
  // prefix, the same rule the fixture shows.
  EXPECT_EQ(absent.rfind("no such port (system error 2, ENOENT). ", 0), 0u) << absent;
  // No row matches this text, yet the timeout status still has a meaning of its own, so the result
  // is not empty.
  EXPECT_FALSE(halvik::daq::meaning_of("a text no row has", HALVIK_DAQ_ERROR_TIMEOUT).empty());
}

TEST(BuiltInMeanings, ErrorCarriesStatusTextAndMeaning) {
  // The error keeps the status and the library's text; what() and message() both give that text,
  // and meaning() must equal a direct meaning_of lookup.
  const halvik::daq::Error e(HALVIK_DAQ_ERROR_INVALID_STATE, "Stop acquisition before changing sample rate");
  EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_STREQ(e.what(), "Stop acquisition before changing sample rate");
  EXPECT_EQ(e.message(), e.what());
  EXPECT_EQ(e.meaning(), halvik::daq::meaning_of(e.what(), e.status()));
  EXPECT_FALSE(e.meaning().empty());
  EXPECT_STREQ(halvik::daq::status_name(HALVIK_DAQ_ERROR_INVALID_STATE), "HALVIK_DAQ_ERROR_INVALID_STATE");
  // A status with no name gives an empty string, which EXPECT_STREQ tells apart from a null
  // pointer.
  EXPECT_STREQ(halvik::daq::status_name(static_cast<HalvikDaqStatus>(-8)), "");
}

}  // namespace
