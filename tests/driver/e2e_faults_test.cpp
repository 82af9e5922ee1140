// Faults of a running acquisition from the emulated instrument, through the pseudo-terminal,
// the real driver and the C interface: each one ends acquisition with a clear status and text
// (no hang), later reads keep reporting it, and the session recovers by stop and start or,
// when the port itself went away, by close and open.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "halvik_daq.h"

namespace e2e {
namespace {

struct Handle {
  HalvikDaqHandle h = nullptr;
  ~Handle() { halvik_daq_close(h); }
};

// Reads until `wanted` samples came or a read fails; returns the status of the last read.
HalvikDaqStatus readSamples(HalvikDaqHandle h, std::uint64_t wanted, std::uint64_t& got) {
  std::vector<HalvikDaqSample> chunk(4096);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  got = 0;
  while (got < wanted && std::chrono::steady_clock::now() < until) {
    std::uint32_t n = 0;
    const HalvikDaqStatus st = halvik_daq_read(h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 200);
    got += n;
    if (st != HALVIK_DAQ_OK) return st;
  }
  return HALVIK_DAQ_OK;
}

// Reads until a read fails, at most kPatience plus the instrument's own 5-second watchdog.
HalvikDaqStatus readUntilFailure(HalvikDaqHandle h) {
  std::vector<HalvikDaqSample> chunk(4096);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    std::uint32_t n = 0;
    const HalvikDaqStatus st = halvik_daq_read(h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 200);
    if (st != HALVIK_DAQ_OK) return st;
  }
  return HALVIK_DAQ_OK;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class Recovery { StopAndStart, CloseAndOpenTheNewPort };

struct FaultCase {
  const char* name;
  std::string faultText;  // as for vx3600-emu --fault
  HalvikDaqStatus status;
  std::string textStart;  // the whole text when textEnd is empty
  std::string textEnd;
  Recovery recovery;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const std::string kSerialAdvice = "；请检查设备连接，并关闭占用串口的其他上位机）";

class EndToEndFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EndToEndFault, EndsWithAClearStatusAndRecovers) {
  if (emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program";
  const FaultCase& c = GetParam();
  // Electrical frames at the instrument's default 4800 Hz.
  EmulatorProcess emu({"--firmware", "0.17.12"});
  Handle s;
  ASSERT_EQ(halvik_daq_open(emu.port().c_str(), &s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_EQ(halvik_daq_start(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  std::uint64_t got = 0;
  ASSERT_EQ(readSamples(s.h, 2000, got), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_GE(got, 2000u) << "no stream before the fault";

  ASSERT_TRUE(emu.fault(c.faultText)) << "the emulator did not confirm " << c.faultText;
  const HalvikDaqStatus failed = readUntilFailure(s.h);
  const std::string text = halvik_daq_last_error();
  EXPECT_EQ(failed, c.status) << text;
  if (c.textEnd.empty()) {
    EXPECT_EQ(text, c.textStart);
  } else {
    EXPECT_TRUE(startsWith(text, c.textStart)) << text;
    EXPECT_TRUE(endsWith(text, c.textEnd)) << text;
  }

  // The failure stays reported until acquisition is restarted.
  HalvikDaqSample sample{};
  std::uint32_t n = 0;
  while (halvik_daq_read(s.h, &sample, 1, &n, 0) == HALVIK_DAQ_OK && n > 0) {
  }
  EXPECT_EQ(halvik_daq_read(s.h, &sample, 1, &n, 0), failed);
  EXPECT_EQ(std::string(halvik_daq_last_error()), text);
  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(halvik_daq_get_info(s.h, &info), HALVIK_DAQ_OK);
  EXPECT_EQ(info.streaming, 0);

  // Stopping a failed acquisition succeeds, whatever state the port is in.
  EXPECT_EQ(halvik_daq_stop(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();

  if (c.recovery == Recovery::CloseAndOpenTheNewPort) {
    const auto line = emu.waitForLine([](std::string_view l) { return l.starts_with("port: "); });
    ASSERT_TRUE(line.has_value()) << "the instrument did not come back";
    const std::string port = line->substr(6);
    EXPECT_NE(port, "");
    halvik_daq_close(s.h);
    s.h = nullptr;
    ASSERT_EQ(halvik_daq_open(port.c_str(), &s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  }
  ASSERT_EQ(halvik_daq_start(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_EQ(readSamples(s.h, 2000, got), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_GE(got, 2000u);
  HalvikDaqStats stats{};
  ASSERT_EQ(halvik_daq_get_stats(s.h, &stats), HALVIK_DAQ_OK);
  EXPECT_EQ(stats.samples_dropped, 0u);
  ASSERT_EQ(halvik_daq_get_info(s.h, &info), HALVIK_DAQ_OK);
  EXPECT_EQ(info.streaming, 1);
  EXPECT_EQ(halvik_daq_stop(s.h), HALVIK_DAQ_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EndToEndFault,
    ::testing::Values(
        // The serial texts advise closing other programs that hold the port, so they name it
        // as occupied and classify as busy, not as a plain I/O failure.
        FaultCase{"PortDisappears", "disappear:500", HALVIK_DAQ_ERROR_BUSY, "VX3600 串口读取失败（系统错误 ", kSerialAdvice,
                  Recovery::CloseAndOpenTheNewPort},
        // Longer than the 5-second watchdog; the instrument resumes by itself afterwards.
        FaultCase{"Stall", "stall:6000", HALVIK_DAQ_ERROR_IO, "VX3600 连续 5 秒未收到有效采样", "",
                  Recovery::StopAndStart},
        // One frame in a thousand goes missing (about three seconds apart at 4800 Hz), so the
        // restarted stream runs well clear of the next one.
        FaultCase{"LostFrames", "drop:1000", HALVIK_DAQ_ERROR_IO, "VX3600 采样帧丢失 1 帧（收到序号 ",
                  "），无法恢复准确样本数", Recovery::StopAndStart},
        // The kind byte of the next sample frame is flipped.
        FaultCase{"CorruptByte", "corrupt:0:0x8D", HALVIK_DAQ_ERROR_IO, "Unknown VX3600 frame; stream alignment lost",
                  "", Recovery::StopAndStart}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace e2e
