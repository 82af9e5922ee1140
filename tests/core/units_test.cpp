/*
 * Checks the unit catalogue lookups against fixed expectations. nameplateUnit must find a row for
 * each code from 0 to 58 and nothing from 59 up. sensorUnit covers only 0 to 50, and the codes 51
 * to 58 come from the separate software table. The tests also check the default unit chosen for
 * each sensor type, and the symbol and sensitivity-suffix strings built from a code. Both of those
 * string lookups return an empty string for codes outside the catalogue.
 */
#include "core/units.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvik {
namespace {

TEST(UnitsCatalogue, EveryCodeBelow59HasItsOwnRowAndNoOtherCodeHasOne) {
  // Walks every value a std::uint8_t can hold, so the two boundaries at 51 and 59 are each tested
  // from both sides.
  for (int code = 0; code < 256; ++code) {
    const SensorUnit* row = nameplateUnit(static_cast<std::uint8_t>(code));
    if (code < 59) {
      ASSERT_NE(row, nullptr) << code;
      // A row's own code must equal the code it was looked up by, so the table order cannot drift
      // from the codes.
      EXPECT_EQ(row->code, code);
      EXPECT_FALSE(row->symbol.empty()) << code;
      EXPECT_FALSE(row->label.empty()) << code;
    } else {
      EXPECT_EQ(row, nullptr) << code;
    }
    // The sensor table stops at 50: software units are not found by sensorUnit.
    EXPECT_EQ(sensorUnit(static_cast<std::uint8_t>(code)) != nullptr, code < 51) << code;
  }
  // 51 sensor rows are codes 0 to 50, and 8 software rows are codes 51 to 58: 51 + 8 = 59, the
  // first code with no row.
  EXPECT_EQ(sensorUnits().size(), 51u);
  EXPECT_EQ(softwareSensorUnits().size(), 8u);
}

TEST(UnitsCatalogue, LooksUpTheDocumentedRows) {
  struct Case {
    std::uint8_t code;
    std::string_view symbol;
    std::string_view label;
  };
  const Case cases[] = {
      {0, "K", "K（开尔文）"},
      {3, "microstrain", "µε（微应变）"},
      {4, "N", "N（牛顿）"},
      {7, "m/s2", "m/s²（加速度）"},
      {21, "fps", "ft/s"},
      {46, "gf", "gf（克力，设备扩展）"},
      {50, "mN", "mN（毫牛，设备扩展）"},
      {51, "Ω", "Ω"},
      {52, "rad/s²", "rad/s²"},
      {58, "°C", "°C"},
  };
  for (const Case& c : cases) {
    const SensorUnit* row = nameplateUnit(c.code);
    ASSERT_NE(row, nullptr) << int(c.code);
    EXPECT_EQ(row->symbol, c.symbol) << int(c.code);
    EXPECT_EQ(row->label, c.label) << int(c.code);
  }
  ASSERT_NE(sensorUnit(50), nullptr);
  EXPECT_EQ(sensorUnit(50)->symbol, "mN");
  EXPECT_EQ(sensorUnit(51), nullptr);
  // The software row is reached through its own table at index code - 51.
  EXPECT_EQ(nameplateUnit(58), &softwareSensorUnits()[7]);
  EXPECT_EQ(nameplateUnit(59), nullptr);
}

TEST(UnitsCatalogue, DefaultVoltageSensorUnitPerSensorType) {
  EXPECT_EQ(defaultVoltageSensorUnit(SensorType::Force), 4);
  EXPECT_EQ(defaultVoltageSensorUnit(SensorType::Acceleration), 8);
  EXPECT_EQ(defaultVoltageSensorUnit(SensorType::Displacement), 17);
  EXPECT_EQ(defaultVoltageSensorUnit(SensorType::Voltage), 41);
  // Integers cast to SensorType that are not among the four named above get kNoUnit instead of a
  // default code.
  for (int raw : {4, 5, 200, 255})
    EXPECT_EQ(defaultVoltageSensorUnit(static_cast<SensorType>(raw)), kNoUnit) << raw;
}

TEST(UnitsCatalogue, VoltageSensorUnitSymbols) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {7, "m/s²"}, {8, "g(acc)"}, {4, "N"}, {51, "Ω"}, {58, "°C"}, {59, ""}, {200, ""},
  };
  // Codes past 58, such as 59 or 200, yield an empty symbol rather than failing.
  for (const auto& [code, symbol] : cases) EXPECT_EQ(voltageSensorUnit(code), symbol) << int(code);
}

TEST(UnitsCatalogue, VoltageSensitivitySuffixes) {
  // Each suffix starts with a space and is not simply the symbol appended: code 8 gives " mV/g"
  // while its symbol is "g(acc)", and the compound unit for code 7 is put in parentheses.
  const std::pair<std::uint8_t, std::string> cases[] = {
      {4, " mV/N"}, {7, " mV/(m/s²)"}, {8, " mV/g"}, {40, " mV/%"}, {55, " mV/mA"}, {59, ""}, {255, ""},
  };
  for (const auto& [code, suffix] : cases) EXPECT_EQ(voltageSensitivitySuffix(code), suffix) << int(code);
}

}  // namespace
}  // namespace halvik
