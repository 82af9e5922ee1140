/*
 * Checks the defaults that DataSource supplies when a subclass overrides only its required
 * methods. It uses MinimalSource, which returns a fixed channel list and counts how often that
 * list is read. Before each test the fixture fills the list with one physical and one derived
 * channel. The tests then pin down how calibrationSource looks up ids, the negative answers of the
 * capability queries, and the exception type and text of each unsupported operation. A last test
 * checks that copying a ChannelDescriptor duplicates every nested container.
 */
#include "core/data_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "throws_with.h"

namespace halvik {
namespace {

using test::throwsWith;

// Overrides only what a source must provide, and counts channel listings.
class MinimalSource : public DataSource {
 public:
  std::vector<ChannelDescriptor> list;
  // Mutable because channels() is const; it lets a test prove whether calibrationSource read the
  // channel list at all.
  mutable int listings = 0;

  std::vector<ChannelDescriptor> channels() const override {
    ++listings;
    return list;
  }
  void configure(const std::string&, const InputSettings&) override {}
  void start() override {}
  std::vector<SampleBlockPtr> read() override { return {}; }
  void stop() override {}
};

// Sets only id and derived; every other descriptor field keeps its default.
ChannelDescriptor channel(const std::string& id, bool derived) {
  ChannelDescriptor c;
  c.id = id;
  c.derived = derived;
  return c;
}

class DataSourceDefaults : public ::testing::Test {
 protected:
  MinimalSource source;
  void SetUp() override {
    // The derived id extends the physical one, so a prefix match could not tell the two apart.
    source.list = {channel("dev/ch1", false), channel("dev/ch1/voltage", true)};
  }
};

TEST_F(DataSourceDefaults, CalibrationSourceWithEmptyIdIsTheSourceWithoutListingChannels) {
  // An empty id returns the source itself through both the non-const and const overloads, and
  // listings staying at 0 shows the list is never consulted.
  EXPECT_EQ(&source.calibrationSource(""), &source);
  const DataSource& constSource = source;
  EXPECT_EQ(&constSource.calibrationSource(""), &source);
  EXPECT_EQ(source.listings, 0);
}

TEST_F(DataSourceDefaults, CalibrationSourceOfAPhysicalChannelIsTheSource) {
  EXPECT_EQ(&source.calibrationSource("dev/ch1"), &source);
  // A physical id is found with exactly one listing.
  EXPECT_EQ(source.listings, 1);
}

TEST_F(DataSourceDefaults, CalibrationSourceRefusesDerivedAndUnknownChannelsAlike) {
  const DataSource& constSource = source;
  // A derived id, an absent id and a case-changed id all throw the same invalid_argument text, so
  // lookup is exact and case-sensitive for both overloads.
  for (const std::string id : {"dev/ch1/voltage", "dev/ch9", "DEV/CH1"}) {
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { source.calibrationSource(id); },
                                                  "请选择物理输入通道执行标定操作"))
        << id;
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { constSource.calibrationSource(id); },
                                                  "请选择物理输入通道执行标定操作"))
        << id;
  }
}

TEST_F(DataSourceDefaults, QueriesReportNothingSupported) {
  EXPECT_FALSE(source.supportsTeds());
  EXPECT_FALSE(source.tedsPresent());
  EXPECT_FALSE(source.supportsPortableCalibration());
  EXPECT_FALSE(source.supportsExcitationPreheat());
  EXPECT_TRUE(source.recallCalibration().empty());
  EXPECT_FALSE(source.portableCalibration().has_value());
  // Enabling preheat on a source without support is ignored rather than refused, so the query
  // below still reports false.
  source.setExcitationPreheat(true);
  EXPECT_FALSE(source.excitationPreheatEnabled());
}

TEST_F(DataSourceDefaults, UnsupportedOperationsRefuseWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"configureMeasurementType",
       [&] { source.configureMeasurementType("dev/ch1", MeasurementType::Voltage, 10.0); },
       "This channel does not support switching input modes"},
      {"configureBridgeExcitation", [&] { source.configureBridgeExcitation("dev/ch1", 5.0); },
       "此通道不支持切换桥路激励电压"},
      {"configureSensor", [&] { source.configureSensor("dev/ch1", BridgeSensorSettings{}, 7u); },
       "该设备不支持桥式传感器参数设置"},
      {"saveCalibration", [&] { source.saveCalibration({{0, 0}, {1, 1}}, 1); }, "该设备未提供标定写入接口"},
      {"readStoredCalibration", [&] { source.readStoredCalibration(); }, "此数据源不支持读取设备标定表"},
      {"readTeds", [&] { source.readTeds(); }, "此数据源不支持读取 TEDS 电子铭牌"},
      {"savePortableCalibration", [&] { source.savePortableCalibration(PortableLoadingCalibration{}); },
       "跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变"},
  };
  // Each unsupported operation must raise a logic_error carrying its own message; the case name
  // labels any failure.
  for (const Case& c : cases) EXPECT_TRUE(throwsWith<std::logic_error>(c.call, c.text)) << c.name;
}

TEST(ChannelDescriptorCopy, SharesNoStorageWithTheOriginal) {
  ChannelDescriptor original;
  // A long id forces heap storage, so the data() comparison below shows a real second buffer
  // rather than two inline small-string buffers.
  original.id = "dev/ch1-with-a-long-enough-id-to-leave-small-string-storage";
  original.supportedRates = {{4800, 1}, {1200, 2}};
  original.supportedGains = {1, 32};
  original.sensor.bridge = BridgeSensorSettings{4, 2.0, 1000.0, true};
  original.scale.points = {{0, 0}, {100, 10}};
  DeviceElectricalProfile profile;
  profile.points = {{-100, -5}, {100, 5}};
  original.electrical = profile;
  original.measurement = MeasurementCapabilities{MeasurementType::Bridge, {MeasurementType::Bridge}};

  // The pointer checks show separate buffers, including those inside optionals, and the mutations
  // below show no change reaches the original.
  ChannelDescriptor copy = original;
  EXPECT_NE(copy.id.data(), original.id.data());
  EXPECT_NE(copy.supportedRates.data(), original.supportedRates.data());
  EXPECT_NE(copy.scale.points.data(), original.scale.points.data());
  EXPECT_NE(copy.electrical->points.data(), original.electrical->points.data());
  EXPECT_NE(copy.measurement->supported.data(), original.measurement->supported.data());

  copy.id += "x";
  copy.supportedGains.push_back(64);
  copy.sensor.bridge->range = 5.0;
  copy.scale.points[1].value = 99;
  copy.electrical->points.clear();
  copy.measurement->supported.clear();
  EXPECT_EQ(original.id, "dev/ch1-with-a-long-enough-id-to-leave-small-string-storage");
  EXPECT_EQ(original.supportedGains.size(), 2u);
  EXPECT_EQ(original.sensor.bridge->range, 1000.0);
  EXPECT_EQ(original.scale.points[1].value, 10.0);
  EXPECT_EQ(original.electrical->points.size(), 2u);
  EXPECT_EQ(original.measurement->supported.size(), 1u);
}

}  // namespace
}  // namespace halvik
