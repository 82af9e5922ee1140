// Command-line options of vx3600-emu.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host.h"
#include "options.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/teds.h"

namespace halvik::vx3600::emu::testing {
namespace {

// Copies the words into a vector because parseToolOptions takes a span of strings.
ToolOptions parse(std::vector<std::string> args) { return parseToolOptions(args); }

// The process id in the file name keeps test processes running at once from sharing a file; the
// caller removes it.
std::string writeTemp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// Checks values through the emulated instrument's replies: 2.5 Hz reads back as 2500 millihertz,
// sensitivity 1.5 as 1500000 and range 5 as 5000.
TEST(EmuOptions, IdentitySettingsAndNameplateReachTheInstrument) {
  ToolOptions o = parse({"--firmware", "0.17.13", "--device-serial", "LAB-7", "--model", "VX3600", "--rate", "2.5",
                         "--sensor-serial", "99", "--sensor-unit", "47", "--sensitivity", "1.5", "--range", "5",
                         "--seconds", "2.5", "--verbose", "--link", "/tmp/vx"});
  EXPECT_EQ(o.seconds, 2.5);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.linkPath, "/tmp/vx");
  Host host(o.config);
  const Version v = decodeVersion(host.reply(kOpReadVersion));
  EXPECT_EQ(firmwareNumber(v), firmwareNumber(0, 17, 13));
  EXPECT_EQ(v.deviceSerial, "LAB-7");
  EXPECT_EQ(decodeStatus(host.reply(kOpReadStatus)).rateMillihertz, 2500u);
  const SensorDescriptor d = decodeSensor(host.reply(kOpReadSensor));
  EXPECT_EQ(d.serialNumber, 99u);
  EXPECT_EQ(d.unit, 47);
  EXPECT_EQ(d.sensitivityE6, 1500000);
  EXPECT_EQ(d.rangeE3, 5000u);
}

TEST(EmuOptions, StepsAndRampsMakeALoadProfileInPlaceOfTheDefaultSignal) {
  // --load 100 holds until the step to 600 at 0.5 s; the ramp then falls to 0 by 1.5 s, so 1.0 s,
  // halfway, reads 300.
  ToolOptions o = parse({"--load", "100", "--step", "600@0.5", "--ramp", "0@1.5"});
  const LoadSignal& load = o.config.load;
  EXPECT_EQ(load.amplitude, 0.0);
  EXPECT_EQ(load.profileAt(0.0), 100.0);
  EXPECT_EQ(load.profileAt(0.4999), 100.0);
  EXPECT_EQ(load.profileAt(0.5), 600.0);
  EXPECT_DOUBLE_EQ(load.profileAt(1.0), 300.0);
  EXPECT_EQ(load.profileAt(2.0), 0.0);
  // Alone, a profile starts from 0; a sine given too rides on it.
  ToolOptions sine = parse({"--ramp", "1000@1", "--sine", "5:50"});
  // The ramp starts from 0, so a quarter of the way to 1000 at 1 s reads 250.
  EXPECT_DOUBLE_EQ(sine.config.load.profileAt(0.25), 250.0);
  EXPECT_EQ(sine.config.load.amplitude, 5.0);
}

TEST(EmuOptions, StoredCalibrationTakesTheConfiguredConditions) {
  // 250.5 is stored as 250500 thousandths, direction 2 as the code, and the 10 Hz rate as 10000
  // millihertz.
  ToolOptions o = parse({"--rate", "10", "--calibration", "0:0,100000:250.5,200000:500", "--calibration-direction", "2"});
  Host host(o.config);
  const StoredCalibration table = decodeCalibration(host.reply(kOpReadCalibration));
  EXPECT_EQ(table.state, 1);
  EXPECT_EQ(table.code, 2);
  EXPECT_EQ(table.rateMillihertz, 10000u);
  ASSERT_EQ(table.points.size(), 3u);
  EXPECT_EQ(table.points[1].input, 100000);
  EXPECT_EQ(table.points[1].value, 250500);
}

TEST(EmuOptions, TedsAndPortableImagesComeFromFiles) {
  std::vector<std::uint8_t> teds = EmulatorConfig::defaultTedsMemory();
  // 96 bytes is under the 128-byte limit, which shows that shorter TEDS images are kept at their
  // length, while the portable image must be exactly 288 bytes.
  teds.resize(96);
  const std::string tedsPath = writeTemp("emu-teds-", teds);
  std::vector<std::uint8_t> portable(288, 0);
  portable[0] = 1;
  const std::string portablePath = writeTemp("emu-portable-", portable);
  ToolOptions o = parse({"--teds", tedsPath, "--portable", portablePath});
  ASSERT_TRUE(o.config.tedsMemory.has_value());
  EXPECT_EQ(o.config.tedsMemory->size(), 96u);
  ASSERT_TRUE(o.config.portableImage.has_value());
  EXPECT_EQ((*o.config.portableImage)[0], 1);
  EXPECT_FALSE(parse({"--no-teds"}).config.tedsMemory.has_value());
  std::filesystem::remove(tedsPath);
  std::filesystem::remove(portablePath);
}

TEST(EmuOptions, BadOptionsAreRefusedWithTheirName) {
  // The first word of each case must be the option the refusal names, including cases found only
  // after every option is read, such as --gain 3 with --firmware 0.13.2.
  const std::vector<std::vector<std::string>> bad = {
      {"--firmware", "1.0"},      {"--firmware", "1.0.300"},  {"--rate"},
      {"--gain", "64"},           {"--sine", "5"},            {"--seconds", "0"},
      {"--teds", "/nonexistent/teds.bin"},                    {"--calibration", "1:2"},
      {"--fault", "explode"},     {"--fault", "refuse:6:0"},  {"--fault", "drop:0"},
      {"--fault", "stall"},       {"--what"},                 {"--device-serial", "1234567890123456789012345"},
      // Settings the instrument would refuse, and values its replies cannot carry.
      {"--rate", "16.6"},         {"--gain", "16"},           {"--gain", "3", "--firmware", "0.13.2"},
      {"--ratiometric", "0"},     {"--sensitivity", "5000"},  {"--sensor-unit", "51"},
      // Load profiles: LOAD@SECONDS, seconds not negative, corners in time order.
      {"--step", "500"},          {"--ramp", "500@-1"},       {"--step", "5@x"},
      {"--step", "500@2", "--step", "0@1"},
  };
  for (const auto& args : bad) {
    try {
      parse(args);
      ADD_FAILURE() << args[0] << " accepted";
    } catch (const std::invalid_argument& e) {
      // Passes only when the message contains the first word, so a refusal naming another option
      // fails the test.
      EXPECT_NE(std::string(e.what()).find(args[0]), std::string::npos) << e.what();
    }
  }
}

TEST(EmuOptions, SettingsOfOlderFirmwareAreAcceptedWhereItAcceptsThem) {
  // Gain and unit come before the firmware they depend on, which the check after all options
  // allows; unit 255 reads back as 0xFF.
  ToolOptions o = parse({"--gain", "16", "--ratiometric", "0", "--firmware", "0.13.2", "--sensor-unit", "255"});
  Host host(o.config);
  const DeviceStatus s = decodeStatus(host.reply(kOpReadStatus));
  EXPECT_EQ(s.gain, 16);
  EXPECT_FALSE(s.ratiometric);
  EXPECT_EQ(decodeSensor(host.reply(kOpReadSensor)).unit, 0xFF);
  // The most negative sensitivity that fits, rounding to -2147483647 millionths.
  EXPECT_EQ(parse({"--sensitivity", "-2147.483647"}).config.nameplate.sensitivityE6, -2147483647);
}

TEST(EmuOptions, FaultsAreScheduledAndTakeEffect) {
  ToolOptions o = parse({"--fault", "refuse:0x06:7", "--fault", "identity:VX3600:OTHER@1.5", "--fault",
                         "disappear:500@2", "--fault", "silent:21"});
  // Four options yield five faults because disappear:500@2 also schedules its return at 2.5 s.
  ASSERT_EQ(o.faults.size(), 5u);
  EXPECT_EQ(o.faults[1].atSeconds, 1.5);
  EXPECT_EQ(o.faults[2].atSeconds, 2.0);
  EXPECT_EQ(o.faults[3].atSeconds, 2.5);  // the return after 500 ms
  Host host(o.config);
  // Every fault is applied at once, in order, ignoring atSeconds; the disappearance and its return
  // leave the instrument connected.
  for (const ScheduledFault& f : o.faults) f.apply(*host.emulator);
  EXPECT_TRUE(host.emulator->connected());  // disappeared and came back
  EXPECT_EQ(host.refused(kOpReadStatus), 7);
  EXPECT_EQ(decodeVersion(host.reply(kOpReadVersion)).vendor, "OTHER");
  // The silent fault leaves this request without any reply.
  EXPECT_TRUE(host.exchange(kOpReadSensor).empty());
}

TEST(EmuOptions, ClearEndsTheFaults) {
  Host host;
  for (const char* faultText : {"refuse:0x06:7", "identity:VX3600:OTHER", "silent:21", "clear"}) {
    // clear comes last, so the refusal, the changed identity and the silence all end, and the
    // default vendor reads back.
    for (const ScheduledFault& f : parseFault(faultText)) f.apply(*host.emulator);
  }
  EXPECT_EQ(host.reply(kOpReadStatus).bytes.at(0), kKindStatus);
  EXPECT_EQ(decodeVersion(host.reply(kOpReadVersion)).vendor, "HALVIK");
  EXPECT_FALSE(host.exchange(kOpReadSensor).empty());
  // clear takes no argument.
  EXPECT_THROW(parseFault("clear:1"), std::invalid_argument);
}

TEST(EmuOptions, EveryDocumentedFaultParses) {
  for (const char* faultText : {"refuse:1:2:3", "silent:0xF0", "drop:5", "duplicate:5", "reorder:5", "unknown-kind",
                           "unknown-kind:0x8C", "corrupt", "corrupt:3:0x8E", "stall:100@1", "clock-repeat",
                           "clock-back:50", "disappear", "portable-pending", "portable-failed",
                           "electrical-stuck", "electrical-same-sequence", "adc-not-ready", "clear"}) {
    // Only the first entry is applied, each fault on a fresh Host so that none affects the next.
    const auto faults = parseFault(faultText);
    ASSERT_FALSE(faults.empty()) << faultText;
    Host host;
    EXPECT_NO_THROW(faults[0].apply(*host.emulator)) << faultText;
  }
}

}  // namespace
}  // namespace halvik::vx3600::emu::testing
