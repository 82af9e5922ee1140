// Each vx3600-maint operation against the vx3600-emu program on a pseudo-terminal, through the
// real serial transport; afterwards a fresh session opened with halvik_daq_open sees the change.
// Refusals must print the instrument's text and exit with status 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "halvik_daq.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The tool is built beside the emulator program: <build>/tools/<name>/<name>.
std::string maintenanceProgram() {
  // Goes two folders up from the emulator's path and into vx3600-maint:
  // /b/tools/vx3600-emu/vx3600-emu gives /b/tools/vx3600-maint/vx3600-maint. Empty when there is
  // no emulator or the file is absent.
  const std::string emulator = emulatorProgram();
  if (emulator.empty()) return {};
  const fs::path tool = fs::path(emulator).parent_path().parent_path() / "vx3600-maint" / "vx3600-maint";
  return fs::exists(tool) ? tool.string() : std::string();
}

// A bare if, so it must be used as a statement ending in ';'. GTEST_SKIP returns from the test
// body, so no later line runs.
#define REQUIRE_TOOLS()                                        \
  if (maintenanceProgram().empty())                            \
  GTEST_SKIP() << "built without the vx3600-emu and vx3600-maint programs"

struct ToolRun {
  // Stays -1 when popen fails or the tool does not exit normally.
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs the tool to its end; every request it makes has its own time-out, so this is bounded.
ToolRun maint(const std::vector<std::string>& args) {
  // Each word is wrapped in single quotes so the shell passes it as one argument, even with
  // spaces. 2>&1 merges standard error into the captured text.
  std::string command = "'" + maintenanceProgram() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, n);
  // pclose waits for the tool to end after end-of-file has been read.
  const int status = ::pclose(pipe);
  // A tool ended by a signal gives -1, not an exit code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A file in a folder of its own that goes with the test.
class Files {
 public:
  // The process id and the current test's name keep concurrent and parameterized tests apart. It
  // must be built inside a running test, because it asks gtest for current_test_info.
  Files() : dir_(fs::temp_directory_path() / ("vx3600-maint-e2e-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(dir_);
  }
  ~Files() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path) << text;
    return path.string();
  }

 private:
  fs::path dir_;
};

struct Session {
  HalvikDaqHandle h = nullptr;
  // A failed open is recorded with EXPECT, not ASSERT, so h may stay null. The destructor closes
  // it all the same.
  explicit Session(const std::string& port) {
    EXPECT_EQ(halvik_daq_open(port.c_str(), &h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  }
  ~Session() { halvik_daq_close(h); }
  HalvikDaqDeviceInfo info() const {
    HalvikDaqDeviceInfo out{};
    EXPECT_EQ(halvik_daq_get_info(h, &out), HALVIK_DAQ_OK) << halvik_daq_last_error();
    return out;
  }
};

// Lines of "key = value" after a comment line. TedsBurnThenApplied reads back its serial 555123,
// unit 47, model and max_physical 5.
const char* const kKiloNewtonSheet =
    "# a 5 kN load cell\n"
    "manufacturer_id = 13721\nmodel_number = 2000\nversion_letter = B\nversion_number = 1\n"
    "serial_number = 555123\nmanufacturer = HALVIK\nmodel = HLC-5kN\ntype = S-beam\n"
    "unit = 47\nmin_physical = 0\nmax_physical = 5\nsensitivity = 2\nbridge_type = 2\nimpedance = 350\n"
    "response_time = 0.0001\nexcitation_nominal = 5\nexcitation_min = 1\nexcitation_max = 10\n"
    "calibration_days = 9800\ncalibration_initials = HVK\ncalibration_period = 365\nmeasurement_id = 1\n";

TEST(MaintenanceEndToEnd, DeviceSerialOnAConnectedInstrument) {
  REQUIRE_TOOLS();
  // No options, so the program runs on its defaults plus the --control that EmulatorProcess adds.
  EmulatorProcess emu({});
  const ToolRun run = maint({"serial", "write", "HV-E2E-0001", "--port", emu.port()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("HV36A0042 -> HV-E2E-0001"), std::string::npos) << run.output;

  Session s(emu.port());
  EXPECT_STREQ(s.info().serial, "HV-E2E-0001");
  const ToolRun shown = maint({"serial", "show", "--port", emu.port()});
  // While this Session holds the port, the tool cannot open it: status 1 and a message containing
  // 占用.
  EXPECT_EQ(shown.status, 1) << shown.output;  // the session holds the port
  EXPECT_NE(shown.output.find("占用"), std::string::npos) << shown.output;
}

TEST(MaintenanceEndToEnd, FactorySerialOnABarePort) {
  REQUIRE_TOOLS();
  EmulatorProcess emu({"--firmware", "0.17.9"});
  // A 24-character serial, the longest the SerialTooLong case allows, written on 0.17.9, the
  // lowest firmware that case's message admits.
  const ToolRun run = maint({"serial", "factory", "FACTORY-24-CHARACTERS-OK", "--port", emu.port()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("serial: FACTORY-24-CHARACTERS-OK"), std::string::npos) << run.output;
  Session s(emu.port());
  EXPECT_STREQ(s.info().serial, "FACTORY-24-CHARACTERS-OK");
}

TEST(MaintenanceEndToEnd, TedsBurnThenApplied) {
  REQUIRE_TOOLS();
  Files files;
  EmulatorProcess emu({});
  // The tool runs before any Session exists, so the port is free.
  const ToolRun run = maint({"teds", "burn", files.write("sheet.txt", kKiloNewtonSheet), "--port", emu.port()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("serial number: 555123"), std::string::npos) << run.output;

  Session s(emu.port());
  HalvikDaqTedsInfo teds{};
  ASSERT_EQ(halvik_daq_read_teds(s.h, &teds), HALVIK_DAQ_OK) << halvik_daq_last_error();
  EXPECT_EQ(teds.valid, 1);
  EXPECT_EQ(teds.serial_number, 555123u);
  EXPECT_EQ(teds.unit_code, 47);
  EXPECT_STREQ(teds.unit_symbol, "kN");
  EXPECT_STREQ(teds.model, "HLC-5kN");
  EXPECT_NEAR(teds.range, 5.0, 1e-6);
  // Once the TEDS record is applied, the session's scaling becomes nameplate, in the sheet's unit
  // kN.
  ASSERT_EQ(halvik_daq_apply_teds(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  const HalvikDaqDeviceInfo info = s.info();
  EXPECT_EQ(info.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
  EXPECT_STREQ(info.unit, "kN");
}

TEST(MaintenanceEndToEnd, UserCalibrationWriteAndShow) {
  REQUIRE_TOOLS();
  Files files;
  EmulatorProcess emu({});
  // A header row, then raw,load pairs. 500.1234 comes back as 500.123 because the load is stored
  // in thousandths.
  const std::string csv = files.write("cal.csv", "raw,load\n0,0\n250000,500.1234\n500000,1000\n");
  const ToolRun run = maint({"calibration", "write", csv, "--direction", "2", "--port", emu.port()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("250000,500.123\n"), std::string::npos) << run.output;  // stored in thousandths

  const ToolRun shown = maint({"calibration", "show", "--port", emu.port()});
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("direction 2, gain 32, 4800 Hz"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("500000,1000\n"), std::string::npos) << shown.output;
  Session s(emu.port());  // the instrument still opens normally
  EXPECT_EQ(s.info().active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
}

TEST(MaintenanceEndToEnd, PortableRecordIsInForceInAutomaticScaling) {
  REQUIRE_TOOLS();
  Files files;
  // A steady load of 400 with no noise. With the record's doubled scale, the first sample should
  // read near 800.
  EmulatorProcess emu({"--load", "400", "--noise", "0"});
  {
    // This Session closes at the end of the block, before the tool needs the port.
    Session before(emu.port());
    EXPECT_EQ(before.info().active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
    EXPECT_EQ(before.info().portable_calibration_stored, 0);
  }
  // Twice the nameplate's load per microvolt, so the record's scale shows in the values.
  const std::string csv = files.write("portable.csv", "0,0\n5000,1000\n10000,2000\n");
  const ToolRun run = maint({"portable", "write", csv, "--scale-id", "loading/e2e", "--port", emu.port()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("portable calibration: loading/e2e"), std::string::npos) << run.output;

  Session s(emu.port());
  const HalvikDaqDeviceInfo info = s.info();
  EXPECT_EQ(info.portable_calibration_stored, 1);
  EXPECT_EQ(info.active_scaling, HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION);
  EXPECT_STREQ(info.unit, "N");
  ASSERT_EQ(halvik_daq_start(s.h), HALVIK_DAQ_OK) << halvik_daq_last_error();
  HalvikDaqSample sample{};
  std::uint32_t n = 0;
  // Waits up to 30000 ms for a single sample.
  ASSERT_EQ(halvik_daq_read(s.h, &sample, 1, &n, 30000), HALVIK_DAQ_OK) << halvik_daq_last_error();
  ASSERT_EQ(n, 1u);
  EXPECT_NEAR(sample.value, 800.0, 10.0);
  EXPECT_EQ(halvik_daq_stop(s.h), HALVIK_DAQ_OK);
}

// An instrument holding a record it cannot use opens all the same (the session runs on its
// nameplate), and the maintenance tool, which opens it the same way, writes a good record over it.
TEST(MaintenanceEndToEnd, AnUnusablePortableRecordIsOpenedAndReplaced) {
  REQUIRE_TOOLS();
  Files files;
  const std::string zeroed = files.write("zeroed.bin", std::string(288, '\0'));
  const std::string csv = files.write("portable.csv", "0,0\n5000,1000\n10000,2000\n");
  // Two ways to leave an unusable record, each paired with the last-error text the library must
  // report for it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--portable", zeroed}, "Invalid portable calibration schema"},
      {{"--fault", "portable-failed"}, "Portable calibration device commit failed"},
  };
  for (const auto& [options, reason] : cases) {
    SCOPED_TRACE(reason);
    EmulatorProcess emu(options);
    {
      Session s(emu.port());
      ASSERT_NE(s.h, nullptr);
      EXPECT_EQ(s.info().portable_calibration_stored, 0);
      EXPECT_EQ(s.info().active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
      // Switching to portable scaling is refused with INVALID_STATE, and the last error names the
      // reason.
      EXPECT_EQ(halvik_daq_set_scaling_mode(s.h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION),
                HALVIK_DAQ_ERROR_INVALID_STATE);
      EXPECT_EQ(std::string(halvik_daq_last_error()), reason);
    }
    const ToolRun shown = maint({"portable", "show", "--port", emu.port()});
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("portable calibration: unusable (" + reason + ")"), std::string::npos)
        << shown.output;
    // A failed commit is the instrument's state until it takes a write again.
    ASSERT_TRUE(emu.fault("clear"));
    const ToolRun run = maint({"portable", "write", csv, "--scale-id", "loading/e2e", "--port", emu.port()});
    ASSERT_EQ(run.status, 0) << run.output;
    Session s(emu.port());
    EXPECT_EQ(s.info().portable_calibration_stored, 1);
    EXPECT_EQ(s.info().active_scaling, HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION);
  }
}

TEST(MaintenanceEndToEnd, ElectricalTableWriteRoundTrip) {
  REQUIRE_TOOLS();
  Files files;
  EmulatorProcess emu({});
  const ToolRun shown = maint({"electrical", "show", "--port", emu.port()});
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("electrical table 7"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("bank 1 1200000\n"), std::string::npos) << shown.output;

  // The text printed by show is fed back as the table to write, so show's output must parse as
  // input. The write raises the table's sequence from 7 to 8.
  const ToolRun run = maint({"electrical", "write", files.write("table.txt", shown.output), "--port", emu.port()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("sequence 7 -> 8"), std::string::npos) << run.output;
  const ToolRun again = maint({"electrical", "show", "--port", emu.port()});
  EXPECT_NE(again.output.find("electrical table 8"), std::string::npos) << again.output;

  Session s(emu.port());
  EXPECT_EQ(s.info().active_scaling, HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE);
}

// name becomes the test's suffix. In tool, the words SHEET, TABLE and POINTS are replaced by files
// written for the run.
struct RefusalCase {
  const char* name;
  std::vector<std::string> emulator;
  std::vector<std::string> tool;  // the port is appended
  const char* text;
};

class MaintenanceRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MaintenanceRefusals, PrintTheTextAndExitWithOne) {
  REQUIRE_TOOLS();
  Files files;
  EmulatorProcess emu(GetParam().emulator);
  std::vector<std::string> args;
  for (const std::string& a : GetParam().tool) {
    if (a == "SHEET") {
      args.push_back(files.write("sheet.txt", kKiloNewtonSheet));
    } else if (a == "TABLE") {
      args.push_back(files.write("table.txt", "bank 0 10000\n0,0\n256000,1000\nbank 1 1200000\n0,0\n256000,1000\n"));
    } else if (a == "POINTS") {
      args.push_back(files.write("points.csv", "0,0\n5000,1000\n"));
    } else {
      args.push_back(a);
    }
  }
  // The port goes last, after the case's own arguments.
  args.insert(args.end(), {"--port", emu.port()});
  const ToolRun run = maint(args);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(GetParam().text), std::string::npos) << run.output;
}

// Test names come from each case's name, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceRefusals,
    ::testing::Values(
        RefusalCase{"TedsOnOldFirmware", {"--firmware", "0.17.17"}, {"teds", "burn", "SHEET"},
                    "烧写 TEDS 需要 VX3600 固件 0.17.18 及以上版本"},
        RefusalCase{"TedsWithoutChip", {"--no-teds"}, {"teds", "burn", "SHEET"}, "VX3600 拒绝命令 55，错误码 6"},
        RefusalCase{"PortableOnOldFirmware", {"--firmware", "0.17.12"},
                    {"portable", "write", "POINTS", "--scale-id", "x"},
                    "跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变"},
        RefusalCase{"PortableForAnotherSensor", {}, {"portable", "write", "POINTS", "--scale-id", "x", "--serial", "7"},
                    "Portable calibration conditions differ from the instrument"},
        RefusalCase{"SerialTooLong", {}, {"serial", "write", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                    "序列号须为1至24个可打印ASCII字符"},
        RefusalCase{"FactorySerialOnUnverifiedFirmware", {"--firmware", "0.17.8"}, {"serial", "factory", "HV1"},
                    "序列号写入仅支持已核实的HALVIK VX3600固件0.17.9至0.17.19及1.0.x"},
        RefusalCase{"ElectricalOnOldFirmware", {"--firmware", "0.17.10"}, {"electrical", "write", "TABLE"},
                    "写入电气表需要停止采样并使用固件0.17.11或0.17.12"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace e2e
