/*
 * Checks how calibration inputs become scales, and how bad inputs are refused, each case matching
 * the exact exception text through throwsWith. Loading points turn into a sorted interpolation
 * table that must fit the instrument's stored ranges and be strictly monotonic. IEPE RMS points
 * are fitted by least squares to a line through the origin. A fixture-zero correction shifts all
 * inputs so the first, zero-load point lands on the natural zero. CalibrationCurve interpolates
 * only inside its table and only under the input settings and sensor identity it was built with.
 */
#include "core/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scale_model.h"
#include "throws_with.h"

namespace halvik {
namespace {

using test::throwsWith;
using Points = std::vector<CalibrationPoint>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// These are the exact messages the library throws; each case compares the full text, not just the
// exception type.
const std::string kCountText = "标定需要 2 至 11 个有效加载点";
const std::string kStorableText = "标定点超出设备可保存的范围";
const std::string kDuplicateText = "加载点的原始码或载荷重复，无法建立标定曲线";
const std::string kMonotonicText = "载荷与原始码不单调，请检查加载方向和采集点";
const std::string kIepeInputText = "IEPE 标定需要 2 至 11 个有效的正 RMS 点和参考频率";
const std::string kIepeOrderText = "IEPE 标定的实测电压与参考幅值必须同向递增，且不能重复";

// Gives count strictly rising points: input i*1000 and load i*10, so rising(3) is {0,0},
// {1000,10}, {2000,20}.
Points rising(std::size_t count) {
  Points points;
  for (std::size_t i = 0; i < count; ++i) points.push_back({i * 1000.0, i * 10.0});
  return points;
}

TEST(LoadingScale, BuildsASortedPointScale) {
  // The points arrive in falling input order and are stored sorted by input: {50,10} then {100,0}.
  // The scale has a factor of 1, no offset, and no electrical or frequency fields.
  const ScaleModel scale = loadingScale({{100, 0}, {50, 10}}, "user/loading");
  EXPECT_EQ(scale.id, "user/loading");
  EXPECT_TRUE(scale.enabled);
  EXPECT_EQ(scale.factor, 1.0);
  EXPECT_EQ(scale.offset, 0.0);
  EXPECT_EQ(scale.baseOffset, 0.0);
  EXPECT_FALSE(scale.electricalInput);
  EXPECT_FALSE(scale.fullScale);
  EXPECT_FALSE(scale.referenceFrequency);
  ASSERT_EQ(scale.points.size(), 2u);
  EXPECT_EQ(scale.points[0].input, 50.0);
  EXPECT_EQ(scale.points[0].value, 10.0);
  EXPECT_EQ(scale.points[1].input, 100.0);
  EXPECT_EQ(scale.points[1].value, 0.0);
  // Falling loads interpolate and extend like rising ones.
  EXPECT_DOUBLE_EQ(scaledValue(75.0, scale), 5.0);
  // Beyond the table the last segment is extended: its slope is -10/50 = -0.2 per code, so 150
  // gives 0 + 50 * -0.2 = -10.
  EXPECT_DOUBLE_EQ(scaledValue(150.0, scale), -10.0);
}

TEST(LoadingScale, AcceptsTheLimitsOfTheStoredTable) {
  EXPECT_EQ(loadingScale(rising(11), "x").points.size(), 11u);
  // These are the extreme storable values: codes from -8388608 to 8388607 (signed 24 bits), and
  // loads of ±2147483.647, which is 2147483647 thousandths.
  EXPECT_NO_THROW(loadingScale({{-8388608, -2147483.647}, {8388607, 2147483.647}}, "x"));
}

TEST(LoadingScale, RefusesTablesTheInstrumentCannotHoldOrThatAreNotMonotonic) {
  struct Case {
    const char* name;
    Points points;
    const std::string& text;
  };
  const Case cases[] = {
      {"no points", {}, kCountText},
      {"one point", rising(1), kCountText},
      {"twelve points", rising(12), kCountText},
      {"code above 24 bits", {{0, 0}, {8388608, 10}}, kStorableText},
      {"code below 24 bits", {{-8388609, 0}, {0, 10}}, kStorableText},
      {"load above 32-bit thousandths", {{0, 0}, {100, 2147483.648}}, kStorableText},
      {"load below 32-bit thousandths", {{0, 0}, {100, -2147483.648}}, kStorableText},
      {"NaN input", {{0, 0}, {kNaN, 10}, {100, 20}}, kStorableText},
      {"infinite input", {{kInf, 0}, {100, 10}}, kStorableText},
      {"NaN load", {{0, 0}, {100, kNaN}}, kStorableText},
      {"repeated code", {{0, 0}, {0, 10}}, kDuplicateText},
      {"repeated load", {{0, 0}, {10, 0}}, kDuplicateText},
      {"direction changes", {{0, 0}, {100, 10}, {200, 5}}, kMonotonicText},
      {"direction changes unsorted", {{200, 5}, {0, 0}, {100, 10}}, kMonotonicText},
      // Checked in sorted order: the repeat comes before the reversal.
      {"repeat before reversal", {{0, 0}, {100, 10}, {100, 20}, {300, 5}}, kDuplicateText},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { loadingScale(c.points, "x"); }, c.text)) << c.name;
}

TEST(IepeRmsScale, FitsALineThroughTheOrigin) {
  // Points given out of order fit factor (0.2*2 + 0.1*1) / (0.04 + 0.01) = 10, are stored sorted,
  // and keep the reference frequency.
  const ScaleModel exact = iepeRmsScale({{0.2, 2}, {0.1, 1}}, 159.2, "iepe/cal");
  EXPECT_EQ(exact.id, "iepe/cal");
  EXPECT_TRUE(exact.enabled);
  EXPECT_DOUBLE_EQ(exact.factor, 10.0);
  EXPECT_EQ(exact.offset, 0.0);
  ASSERT_TRUE(exact.referenceFrequency);
  EXPECT_EQ(*exact.referenceFrequency, 159.2);
  ASSERT_EQ(exact.points.size(), 2u);
  EXPECT_EQ(exact.points[0].input, 0.1);
  // A fitted line is not limited to its points: an input of 100 is not flagged as outside the
  // calibration.
  EXPECT_FALSE(outsideCalibration(100.0, exact));
  EXPECT_DOUBLE_EQ(scaledValue(1.0, exact), 10.0);

  // Least squares: (1*1 + 2*3) / (1 + 4) = 1.4.
  EXPECT_DOUBLE_EQ(iepeRmsScale({{1, 1}, {2, 3}}, 1.0, "x").factor, 1.4);
}

TEST(IepeRmsScale, RefusesBadInputs) {
  struct Case {
    const char* name;
    Points points;
    double frequency;
    const std::string& text;
  };
  // A frequency below 1 Hz or not finite, a point count outside 2 to 11, and zero, negative or NaN
  // values all give the input text. Falling or repeated values give the order text.
  const Case cases[] = {
      {"frequency below 1 Hz", {{0.1, 1}, {0.2, 2}}, 0.99, kIepeInputText},
      {"NaN frequency", {{0.1, 1}, {0.2, 2}}, kNaN, kIepeInputText},
      {"infinite frequency", {{0.1, 1}, {0.2, 2}}, kInf, kIepeInputText},
      {"one point", {{0.1, 1}}, 100, kIepeInputText},
      {"twelve points", Points(12, CalibrationPoint{0.1, 1}), 100, kIepeInputText},
      {"zero input", {{0.0, 1}, {0.2, 2}}, 100, kIepeInputText},
      {"negative amplitude", {{0.1, -1}, {0.2, 2}}, 100, kIepeInputText},
      {"NaN input", {{kNaN, 1}, {0.2, 2}}, 100, kIepeInputText},
      {"amplitude falls", {{0.1, 1}, {0.2, 0.5}}, 100, kIepeOrderText},
      {"repeated input", {{0.1, 1}, {0.1, 2}}, 100, kIepeOrderText},
      {"repeated amplitude", {{0.1, 1}, {0.2, 1}}, 100, kIepeOrderText},
  };
  // Each case must throw invalid_argument with its exact text; the case name is streamed to tell
  // failures apart.
  for (const Case& c : cases)
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { iepeRmsScale(c.points, c.frequency, "x"); }, c.text))
        << c.name;
  // Squares overflow to infinity: the fitted sensitivity is not usable.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([] { iepeRmsScale({{1e200, 1}, {2e200, 2}}, 100, "x"); },
                                                "IEPE 标定拟合的灵敏度无效"));
}

TEST(CorrectFixtureZero, ShiftsTheZeroLoadPointOntoTheNaturalZero) {
  // The first point is the zero-load point at 120 and the natural zero is 100, so every input
  // moves by -20: 120 to 100, 220 to 200, 170 to 150. Loads are untouched.
  const Points moved = correctFixtureZero({{120, 0}, {220, 10}, {170, 5}}, 100.0);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].input, 100.0);
  EXPECT_EQ(moved[1].input, 200.0);
  EXPECT_EQ(moved[2].input, 150.0);  // caller's order is kept
  EXPECT_EQ(moved[1].value, 10.0);

  // Without a natural zero the inputs are returned as given.
  const Points unchanged = correctFixtureZero({{120, 0}, {220, 10}}, std::nullopt);
  ASSERT_EQ(unchanged.size(), 2u);
  EXPECT_EQ(unchanged[0].input, 120.0);
  EXPECT_EQ(unchanged[1].input, 220.0);
}

TEST(CorrectFixtureZero, RefusesAMissingZeroPointOrABadNaturalZero) {
  const std::string zeroText = "首个加载点必须是零加载点，目标载荷为 0";
  EXPECT_TRUE(throwsWith<std::invalid_argument>([] { correctFixtureZero({}, 100.0); }, zeroText));
  // The zero-load point must come first as given, not after sorting.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([] { correctFixtureZero({{220, 10}, {120, 0}}, 100.0); }, zeroText));
  // A first load of 0.001 is not zero, and it is refused even when no natural zero is given.
  EXPECT_TRUE(throwsWith<std::invalid_argument>([] { correctFixtureZero({{120, 0.001}}, std::nullopt); }, zeroText));
  // A natural zero that is NaN or infinite gets its own text, even though the points themselves
  // are acceptable.
  for (double zero : {kNaN, kInf, -kInf})
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { correctFixtureZero({{120, 0}, {220, 10}}, zero); },
                                                  "自然零点无效"));
}

// Builds input settings with sample rate 4800/1, the given gain (32 by default) and ratiometric
// set. Curves built with these settings compare them on every evaluation.
InputSettings conditions(std::uint16_t gain = 32) { return {SampleRate{4800, 1}, gain, true}; }

// Interpolation is piecewise linear between neighbouring points: 50 is halfway between 0 and 100,
// giving 5; 200 is halfway between 100 and 300, giving 10 + 20 = 30. The table's end points are
// included.
TEST(CalibrationCurve, InterpolatesInsideTheTable) {
  const CalibrationCurve curve({{0, 0}, {100, 10}, {300, 50}}, conditions(), "sensor-1");
  EXPECT_EQ(curve.sensorId(), "sensor-1");
  EXPECT_EQ(curve.points().size(), 3u);
  EXPECT_EQ(curve.settings().gain, 32);
  struct Case {
    double x;
    double expected;
  };
  for (const Case c : {Case{0, 0}, Case{50, 5}, Case{100, 10}, Case{200, 30}, Case{300, 50}})
    EXPECT_DOUBLE_EQ(curve.evaluate(c.x, conditions(), "sensor-1"), c.expected) << c.x;
  // The same rate written as another fraction is the same condition.
  EXPECT_DOUBLE_EQ(curve.evaluate(50, {SampleRate{9600, 2}, 32, true}, "sensor-1"), 5.0);
}

// A gain of 16, a rate of 1200/1, non-ratiometric input, or another sensor id all count as stale.
// Input 500 lies outside the table, yet it still reports stale, so that check comes before the
// range check.
TEST(CalibrationCurve, RefusesStaleConditionsBeforeJudgingTheRange) {
  const CalibrationCurve curve({{0, 0}, {100, 10}}, conditions(), "sensor-1");
  const std::string stale = "Calibration conditions are stale";
  InputSettings otherRate = conditions();
  otherRate.sampleRate = {1200, 1};
  InputSettings notRatiometric = conditions();
  notRatiometric.ratiometric = false;
  for (const InputSettings& s : {conditions(16), otherRate, notRatiometric}) {
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { curve.evaluate(50, s, "sensor-1"); }, stale));
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { curve.evaluate(500, s, "sensor-1"); }, stale));
  }
  EXPECT_TRUE(throwsWith<std::runtime_error>([&] { curve.evaluate(50, conditions(), "sensor-2"); }, stale));
}

// The range limits are inclusive: 0 and 100 evaluate, while 0.001 beyond either end, NaN, and both
// infinities throw out_of_range.
TEST(CalibrationCurve, RefusesInputsOutsideTheTable) {
  const CalibrationCurve curve({{0, 0}, {100, 10}}, conditions(), "sensor-1");
  for (double x : {-0.001, 100.001, kNaN, kInf, -kInf})
    EXPECT_TRUE(throwsWith<std::out_of_range>([&] { curve.evaluate(x, conditions(), "sensor-1"); },
                                              "Outside calibrated range"))
        << x;
}

TEST(CalibrationCurve, ConstructorRefusesBadTables) {
  struct Case {
    const char* name;
    Points points;
    InputSettings settings;
    std::string sensor;
    std::string text;
  };
  InputSettings zeroNumerator = conditions();
  zeroNumerator.sampleRate = {0, 1};
  InputSettings zeroDenominator = conditions();
  zeroDenominator.sampleRate = {4800, 0};
  const std::string identity = "Calibration needs points and a sensor identity";
  // Fewer than two points or an empty sensor id, a zero numerator or denominator in the rate, and
  // points that are unsorted, repeated or not finite each have their own text.
  const Case cases[] = {
      {"one point", {{0, 0}}, conditions(), "s", identity},
      {"no sensor", {{0, 0}, {1, 1}}, conditions(), "", identity},
      {"zero numerator", {{0, 0}, {1, 1}}, zeroNumerator, "s", "Invalid sample rate"},
      {"zero denominator", {{0, 0}, {1, 1}}, zeroDenominator, "s", "Invalid sample rate"},
      {"unsorted", {{1, 1}, {0, 0}}, conditions(), "s", "Invalid calibration points"},
      {"repeated input", {{0, 0}, {0, 1}}, conditions(), "s", "Invalid calibration points"},
      {"NaN value", {{0, 0}, {1, kNaN}}, conditions(), "s", "Invalid calibration points"},
      {"infinite input", {{0, 0}, {kInf, 1}}, conditions(), "s", "Invalid calibration points"},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { CalibrationCurve(c.points, c.settings, c.sensor); }, c.text))
        << c.name;
}

TEST(PortableLoadingCalibration, IndependentOutputIsMarkedByTheMultipointPrefix) {
  // Only ids that begin exactly with "multipoint/" count, and the match is case-sensitive. The
  // bare word without the slash, a prefix further inside the id, and the empty id are all false.
  const std::pair<const char*, bool> cases[] = {
      {"multipoint/a", true}, {"multipoint/", true}, {"multipoint", false},
      {"Multipoint/a", false}, {"loading/multipoint/", false}, {"", false},
  };
  for (const auto& [id, expected] : cases) {
    PortableLoadingCalibration calibration;
    calibration.scaleId = id;
    EXPECT_EQ(calibration.hasIndependentOutput(), expected) << id;
  }
}

}  // namespace
}  // namespace halvik
