/*
 * Tests the helpers that describe a recording in HDF5 terms. They turn serials into group names,
 * rates into chunk sizes, and a simulator session plus its start and statistics figures into
 * attributes. Names must be unique within a group, so the session test joins every attribute list
 * the code builds and checks each name once.
 */
#include "recording_attributes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {
namespace {

// Returns a pointer to the first attribute with that name, or nullptr if none has it. The pointer
// is valid only while the vector lives.
const Attribute* find(const std::vector<Attribute>& attributes, const std::string& name) {
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Repeats get _2, _3 suffixes, skipping a suffixed name a serial already took: the third "A"
// becomes "A_3". An empty serial becomes "instrument", and '/', space and '.' become '_'.
TEST(RecordingAttributes, GroupNamesAreTheSerialsMadeSafeAndUnique) {
  const struct {
    std::vector<std::string> serials;
    std::vector<std::string> names;
  } cases[] = {
      {{"HV36A0042", "HV36B0001"}, {"HV36A0042", "HV36B0001"}},
      {{"SIM-0001", "SIM-0001", "SIM-0001"}, {"SIM-0001", "SIM-0001_2", "SIM-0001_3"}},
      {{"A", "A_2", "A"}, {"A", "A_2", "A_3"}},
      {{"", "x/y z.1"}, {"instrument", "x_y_z_1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(groupNames(c.serials), c.names);
}

// A quarter second at 4800 Hz is 1200 samples, expected 1024; at 38400 Hz it is 9600, expected
// 8192. Low rates, 0 and NaN expect 64, and 1e7 Hz expects 16384.
TEST(RecordingAttributes, ChunksHoldAboutAQuarterSecond) {
  const struct {
    double rate;
    std::uint64_t chunk;
  } cases[] = {
      {2.5, 64},
      {300, 64},
      {4800, 1024},
      {38400, 8192},
      {1e7, 16384},
      {0, 64},
      {std::numeric_limits<double>::quiet_NaN(), 64},
  };
  for (const auto& c : cases) EXPECT_EQ(chunkSamples(c.rate), c.chunk) << c.rate;
}

// Every attribute a group gets must have its own name: HDF5 refuses a second one of a name.
TEST(RecordingAttributes, ASimulatorSessionIsDescribedWithDistinctNames) {
  Session session;
  ASSERT_EQ(halvik_daq_open_simulator(session.out()), HALVIK_DAQ_OK);
  HalvikDaqSensorConfig plate{};
  plate.unit_code = 47;  // kN
  plate.sensitivity = 2.0;
  plate.range = 5.0;
  plate.serial_number = 42;
  ASSERT_EQ(halvik_daq_set_sensor(session.get(), &plate), HALVIK_DAQ_OK);

  InstrumentDescription d;
  std::string action;
  // On failure, action holds the text that is printed with the assertion.
  ASSERT_EQ(describeInstrument(session.get(), d, action), HALVIK_DAQ_OK) << action;
  EXPECT_EQ(d.serial, "SIM-0001");
  EXPECT_EQ(d.unit, "kN");
  EXPECT_EQ(d.sampleRateHz, 4800.0);

  std::vector<Attribute> all = d.attributes;
  for (const auto& more : {startAttributes(std::chrono::system_clock::now()), statsAttributes(InstrumentStats{})}) {
    all.insert(all.end(), more.begin(), more.end());
  }
  // An "index" attribute is added as well, so no other attribute may use that name.
  all.push_back({"index", std::uint64_t{0}});
  std::set<std::string> names;
  for (const Attribute& a : all) EXPECT_TRUE(names.insert(a.name).second) << "two attributes named " << a.name;

  const struct {
    const char* name;
    AttributeValue value;
  } expected[] = {
      {"resource", std::string("simulator://vx3600")},
      {"model", std::string("VX3600-SIM")},
      {"serial", std::string("SIM-0001")},
      {"firmware", std::string("1.0.1")},
      {"simulated", true},
      {"unit", std::string("kN")},
      {"scaling", std::string("nameplate")},
      {"nameplate_configured", true},
      {"nameplate_unit", std::string("kN")},
      {"nameplate_serial", std::uint64_t{42}},
      {"nameplate_sensitivity_mV_per_V", 2.0},
      {"nameplate_range", 5.0},
      {"tare_offset", 0.0},
      {"teds_present", false},
      {"sample_rate_hz", 4800.0},
  };
  for (const auto& e : expected) {
    const Attribute* a = find(d.attributes, e.name);
    ASSERT_NE(a, nullptr) << e.name;
    EXPECT_EQ(a->value, e.value) << e.name;
  }
  // The simulator reports no TEDS, so no TEDS detail attributes are expected.
  EXPECT_EQ(find(d.attributes, "teds_manufacturer"), nullptr);
}

TEST(RecordingAttributes, StatisticsAttributesCarryTheFigures) {
  InstrumentStats s;
  s.samplesWritten = 7;
  s.samplesReceived = 11;
  s.samplesDropped = 1;
  s.samplesInvalid = 2;
  s.samplesLostByRecorder = 3;
  s.samplesAfterEnd = 4;
  s.gaps = 5;
  s.timeOffsetSeconds = 0.25;
  s.startCallSeconds = 0.5;
  // failure_status is expected as the signed status number, -3 for this status.
  s.failureStatus = HALVIK_DAQ_ERROR_IO;
  const std::vector<Attribute> a = statsAttributes(s);
  const struct {
    const char* name;
    AttributeValue value;
  } expected[] = {
      {"samples_written", std::uint64_t{7}},
      {"samples_received", std::uint64_t{11}},
      {"samples_dropped", std::uint64_t{1}},
      {"samples_invalid", std::uint64_t{2}},
      {"samples_lost_by_recorder", std::uint64_t{3}},
      {"samples_after_end", std::uint64_t{4}},
      {"gaps", std::uint64_t{5}},
      {"time_offset_s", 0.25},
      {"start_call_s", 0.5},
      {"failure_status", std::int64_t{-3}},
  };
  // The size check allows exactly the ten expected attributes and no others.
  ASSERT_EQ(a.size(), std::size(expected));
  for (const auto& e : expected) {
    const Attribute* found = find(a, e.name);
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->value, e.value) << e.name;
  }
}

}  // namespace
}  // namespace cli
