// The meanings halvik-daq prints under a failure, as read from docs/messages.md.
#include "meanings.h"

#include <gtest/gtest.h>

#include <string>

namespace cli {
namespace {

std::string serialText(const char* what, const char* label, const char* number) {
  return std::string(what) + label + number + "；请检查设备连接，并关闭占用串口的其他上位机）";
}

TEST(Meanings, SystemErrorNumbersSayWhatWentWrong) {
  const struct {
    std::string text;
    const char* begins;
  } cases[] = {
      {serialText("无法打开 VX3600 串口", "（系统错误 ", "2"),
       "no such port (system error 2, ENOENT). The instrument's serial port could not be opened."},
      {serialText("无法打开 VX3600 串口", "（系统错误 ", "13"), "permission denied (see the udev rule) (system error 13, EACCES). "},
      {serialText("无法打开 VX3600 串口", "（系统错误 ", "16"), "port in use (system error 16, EBUSY). "},
      {serialText("无法打开 VX3600 串口", "（系统错误 ", "11"), "port in use (system error 11, EAGAIN). "},
      {serialText("无法打开 VX3600 串口", "（Windows 错误 ", "5"), "port in use (Windows error 5, ERROR_ACCESS_DENIED). "},
      {serialText("无法打开 VX3600 串口", "（Windows 错误 ", "2"), "no such port (Windows error 2, ERROR_FILE_NOT_FOUND). "},
      {serialText("VX3600 串口读取失败", "（系统错误 ", "5"), "input/output error (system error 5, EIO). Reading from"},
      // A number the table lacks still shows, with the text's own meaning.
      {serialText("无法配置 VX3600 串口", "（系统错误 ", "999"), "system error 999. The port's line settings could not be set."},
  };
  for (const auto& c : cases) {
    const std::string meaning = meaningOf(c.text, HALVIK_DAQ_ERROR_BUSY);
    EXPECT_EQ(meaning.rfind(c.begins, 0), 0u) << c.text << "\n -> " << meaning;
  }
  const TextMeaning m = lookUpMeaning(serialText("无法打开 VX3600 串口", "（系统错误 ", "13"), HALVIK_DAQ_ERROR_BUSY);
  EXPECT_TRUE(m.known);
  EXPECT_EQ(m.systemError, 13);
  EXPECT_EQ(m.systemErrorKind, SystemErrorKind::Posix);
}

TEST(Meanings, TextsAreMatchedByTheirFixedParts) {
  const struct {
    std::string text;
    bool known;
    const char* meaning;
  } cases[] = {
      // Numbers in the text fill the meaning's placeholders.
      {"VX3600 拒绝命令 7，错误码 3", true, "The instrument refused command 7 with error code 3."},
      // Two texts that differ by one word each have their own row.
      {"No valid portable multi-point calibration table is stored on this VX3600", true,
       "The instrument holds no usable portable calibration (none stored, or with too few or too many points)."},
      {"No valid portable multi-point calibration is stored on this VX3600", true,
       "The instrument holds no usable portable calibration."},
      {"Stored portable calibration points are invalid: 标定需要 2 至 11 个有效加载点", true,
       "The stored portable calibration's points do not make a usable curve; the text after the colon says why."},
      // A text that only starts like a row, an empty placeholder, a number that is not one: no row.
      {"Invalid sample rate, and more", false, nullptr},
      {"Stored portable calibration points are invalid: ", false, nullptr},
      {serialText("无法打开 VX3600 串口", "（系统错误 ", "x"), false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    const TextMeaning m = lookUpMeaning(c.text, HALVIK_DAQ_ERROR_IO);
    EXPECT_EQ(m.known, c.known) << c.text;
    if (c.meaning != nullptr) {
      EXPECT_EQ(m.meaning, c.meaning) << c.text;
    }
    EXPECT_FALSE(m.systemError) << c.text;
  }
  // Without a row, the status's meaning.
  EXPECT_EQ(meaningOf("no such text", HALVIK_DAQ_ERROR_TIMEOUT), "A wait ran out, or the instrument did not answer in time.");
}

}  // namespace
}  // namespace cli
