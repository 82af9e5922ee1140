/*
 * Exercises the checks and builders that turn a sensor nameplate into a ScaleModel, and the
 * functions that then read values through that model. validateSensorSettings either accepts a
 * bridge plate or throws one message per failing rule. bridgeNameplateScale and
 * bridgeElectricalNameplateScale do not throw: a plate that does not qualify gives a disabled raw
 * model. voltageNameplateScale throws on any bad plate. The resulting model is fed to scaledValue,
 * outsideCalibration and the SampleBlock accessors, which pick a linear or piecewise form and read
 * either the block's own codes or its nanovolt companion. The small helpers only build fixtures.
 */
#include "core/scale_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "throws_with.h"

namespace halvik {
namespace {

using test::throwsWith;

// These non-finite values feed both the refusal tables and the fallback tables, so every numeric
// field is probed with NaN and infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// throwsWith compares what() verbatim, so these three constants must match the messages of
// validateSensorSettings byte for byte. kVoltageText is the single text expected from
// voltageNameplateScale, whichever rule a plate breaks.
const std::string kUnitText = "请选择传感器单位";
const std::string kSensitivityText = "传感器灵敏度须为非零数，范围 -100 至 100 mV/V";
const std::string kRangeText = "量程须大于 0，最大为 16777.215（所选单位）";
const std::string kVoltageText = "Invalid voltage sensor nameplate";

// Fields are given in BridgeSensorSettings order: unit, sensitivity, range, configured. configured
// defaults to true, so only the unconfigured cases spell it out.
BridgeSensorSettings nameplate(std::uint8_t unit, double sensitivity, double range, bool configured = true) {
  return {unit, sensitivity, range, configured};
}

TEST(ValidateSensorSettings, AcceptsTheLimits) {
  for (const BridgeSensorSettings& s : {nameplate(4, -100.0, 1.0), nameplate(4, 100.0, 16777.215),
                                        nameplate(58, 2.0, 0.001), nameplate(0, 1e-9, 1000.0)})
    EXPECT_NO_THROW(validateSensorSettings(s)) << int(s.unit) << " " << s.sensitivity << " " << s.range;
}

TEST(ValidateSensorSettings, RefusesInCheckOrder) {
  struct Case {
    BridgeSensorSettings settings;
    // A reference is enough here because the texts are namespace-scope constants that outlive the
    // array.
    const std::string& text;
  };
  // Some plates break several rules at once, and the expected text shows which check fires first:
  // the unit (an unconfigured plate counts as a unit failure), then the sensitivity, then the
  // range. Values a hair beyond ±100 or 16777.215 are refused, as are zero, NaN and infinity in
  // either field.
  const Case cases[] = {
      {nameplate(59, 2.0, 100.0), kUnitText},
      {nameplate(4, 2.0, 100.0, false), kUnitText},
      {nameplate(59, kNaN, -1.0), kUnitText},  // the unit is checked first
      {nameplate(4, 100.0000001, 100.0), kSensitivityText},
      {nameplate(4, -100.0000001, 100.0), kSensitivityText},
      {nameplate(4, 0.0, 100.0), kSensitivityText},
      {nameplate(4, kNaN, 100.0), kSensitivityText},
      {nameplate(4, kInf, 100.0), kSensitivityText},
      {nameplate(4, 0.0, -1.0), kSensitivityText},  // sensitivity before range
      {nameplate(4, 2.0, 16777.216), kRangeText},
      {nameplate(4, 2.0, 0.0), kRangeText},
      {nameplate(4, 2.0, -5.0), kRangeText},
      {nameplate(4, 2.0, kNaN), kRangeText},
      {nameplate(4, 2.0, kInf), kRangeText},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { validateSensorSettings(c.settings); }, c.text))
        << int(c.settings.unit) << " " << c.settings.sensitivity << " " << c.settings.range;
}

// Builds the 4800 Hz, ratiometric input settings that both bridge builders require. Only the gain
// varies between cases.
InputSettings ratiometric(std::uint16_t gain) { return {SampleRate{4800, 1}, gain, true}; }

// Only the bridge nameplate is set, so whether a case qualifies depends on that plate alone.
SensorProfile bridgeSensor(const BridgeSensorSettings& settings) {
  SensorProfile sensor;
  sensor.id = "sensor-force-1";
  sensor.bridge = settings;
  return sensor;
}

// The fallback is an identity model: disabled, factor 1, offset 0, with no points, full scale or
// reference frequency. scaledValue therefore passes the input through unchanged.
void expectRawUnconfigured(const ScaleModel& scale) {
  EXPECT_EQ(scale.id, "raw-unconfigured");
  EXPECT_FALSE(scale.enabled);
  EXPECT_EQ(scale.factor, 1.0);
  EXPECT_EQ(scale.offset, 0.0);
  EXPECT_TRUE(scale.points.empty());
  EXPECT_FALSE(scale.electricalInput);
  EXPECT_FALSE(scale.fullScale);
  EXPECT_FALSE(scale.referenceFrequency);
  EXPECT_EQ(scale.baseOffset, 0.0);
}

TEST(BridgeNameplateScale, MapsTheRatedOutputCodeToTheRange) {
  const ScaleModel scale = bridgeNameplateScale(ratiometric(32), bridgeSensor(nameplate(4, 2.0, 1000.0)));
  EXPECT_EQ(scale.id, "nameplate-ratiometric-adc24");
  EXPECT_TRUE(scale.enabled);
  EXPECT_FALSE(scale.electricalInput);
  // 32 × 8388608 × 2 = 536870912, so the factor is 1e6 / 536870912, about 0.0018626 units per
  // code.
  EXPECT_DOUBLE_EQ(scale.factor, 1000000.0 / (32.0 * 8388608.0 * 2.0));
  ASSERT_TRUE(scale.fullScale);
  EXPECT_EQ(*scale.fullScale, 1000.0);
  EXPECT_EQ(scale.offset, 0.0);
  EXPECT_EQ(scale.baseOffset, 0.0);
  EXPECT_TRUE(scale.points.empty());
  EXPECT_FALSE(scale.referenceFrequency);
  // This is the code at rated output: 2 mV/V at gain 32 is 536870.912 codes. Multiplied by the
  // factor it gives exactly the 1000 range. Half of it, negated, gives -500.
  const double ratedCode = 8388608.0 * 32.0 * 2.0 / 1000.0;
  EXPECT_DOUBLE_EQ(scaledValue(ratedCode, scale), 1000.0);
  EXPECT_DOUBLE_EQ(scaledValue(-ratedCode / 2, scale), -500.0);
  // A negative sensitivity turns the sign round.
  const ScaleModel inverted = bridgeNameplateScale(ratiometric(32), bridgeSensor(nameplate(4, -2.0, 1000.0)));
  // Only the sign of the sensitivity differs, so the same code now reads -1000.
  EXPECT_DOUBLE_EQ(scaledValue(ratedCode, inverted), -1000.0);
}

TEST(BridgeNameplateScale, FallsBackToRawWhenTheNameplateDoesNotQualify) {
  struct Case {
    const char* name;
    InputSettings settings;
    SensorProfile sensor;
  };
  InputSettings notRatiometric = ratiometric(32);
  notRatiometric.ratiometric = false;
  // Each case spoils one condition. Both builders must return the raw fallback rather than throw.
  // Zero or NaN sensitivity and zero or infinite range are rejected here without any exception.
  const Case cases[] = {
      {"not ratiometric", notRatiometric, bridgeSensor(nameplate(4, 2.0, 1000.0))},
      {"gain 0", ratiometric(0), bridgeSensor(nameplate(4, 2.0, 1000.0))},
      {"no bridge nameplate", ratiometric(32), SensorProfile{}},
      {"not configured", ratiometric(32), bridgeSensor(nameplate(4, 2.0, 1000.0, false))},
      {"unit without row", ratiometric(32), bridgeSensor(nameplate(59, 2.0, 1000.0))},
      {"zero sensitivity", ratiometric(32), bridgeSensor(nameplate(4, 0.0, 1000.0))},
      {"NaN sensitivity", ratiometric(32), bridgeSensor(nameplate(4, kNaN, 1000.0))},
      {"zero range", ratiometric(32), bridgeSensor(nameplate(4, 2.0, 0.0))},
      {"infinite range", ratiometric(32), bridgeSensor(nameplate(4, 2.0, kInf))},
      // The factor itself would overflow to infinity.
      {"denormal sensitivity", ratiometric(32), bridgeSensor(nameplate(4, 1e-320, 1000.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScaleModel scale = bridgeNameplateScale(c.settings, c.sensor);
    expectRawUnconfigured(scale);
    // 123456 comes back unchanged, which confirms that the fallback is the disabled identity.
    EXPECT_EQ(scaledValue(123456.0, scale), 123456.0);
    // Excitation 5 V is valid here, so the electrical builder falls back for the same nameplate
    // reasons alone.
    expectRawUnconfigured(bridgeElectricalNameplateScale(c.settings, c.sensor, 5.0));
  }
}

TEST(BridgeElectricalNameplateScale, MapsMicrovoltsToTheRange) {
  const SensorProfile sensor = bridgeSensor(nameplate(4, 2.0, 1000.0));
  const ScaleModel scale = bridgeElectricalNameplateScale(ratiometric(32), sensor, 5.0);
  EXPECT_EQ(scale.id, "nameplate-electrical-uv-v1");
  EXPECT_TRUE(scale.enabled);
  EXPECT_TRUE(scale.electricalInput);
  // 1000 / (5 × 1000 × 2) = 0.1 units per microvolt.
  EXPECT_DOUBLE_EQ(scale.factor, 1000.0 / (5.0 * 1000.0 * 2.0));
  ASSERT_TRUE(scale.fullScale);
  EXPECT_EQ(*scale.fullScale, 1000.0);
  // 2 mV/V at 5 V excitation is 10000 µV at the rated load.
  EXPECT_DOUBLE_EQ(scaledValue(10000.0, scale), 1000.0);
  // Zero, negative, NaN and infinite excitation each give the raw fallback rather than an
  // exception.
  for (double excitation : {0.0, -5.0, kNaN, kInf}) expectRawUnconfigured(bridgeElectricalNameplateScale(ratiometric(32), sensor, excitation));
}

// Fields are given in VoltageNameplateSettings order: sensitivity, offset, unit, range.
VoltageNameplateSettings voltagePlate(double sensitivity, double offset, std::uint8_t unit, double range) {
  return {sensitivity, offset, unit, range};
}

TEST(VoltageNameplateScale, BuildsLinearScalesPerInputKind) {
  struct Case {
    const char* name;
    InputKind kind;
    VoltageNameplateSettings plate;
    double input;
    double expected;
    bool hasFullScale;
  };
  // Traced: 0.5 V is 500 mV, and 500 / 100 = 5. For the negative plate, (0.6 − 0.1) V is 500 mV,
  // and 500 / −100 = −5; its range of 0 leaves fullScale unset. For IEPE, 1000 mV / 10 = 100. For
  // the engineered input, (10 − 2) / 4 = 2, with the range at its 16777.215 maximum.
  const Case cases[] = {
      // 100 mV/N: 0.5 V is 5 N.
      {"voltage", InputKind::Voltage, voltagePlate(100.0, 0.0, 4, 50.0), 0.5, 5.0, true},
      // A negative sensitivity and an offset are fine on a voltage input.
      {"voltage negative", InputKind::Voltage, voltagePlate(-100.0, 0.1, 4, 0.0), 0.6, -5.0, false},
      {"iepe", InputKind::Iepe, voltagePlate(10.0, 0.0, 8, 500.0), 1.0, 100.0, true},
      // Engineered inputs are in their own units: 4 mA per unit with 2 mA at zero.
      {"engineered", InputKind::Engineered, voltagePlate(4.0, 2.0, 55, 16777.215), 10.0, 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScaleModel scale = voltageNameplateScale(c.kind, c.plate);
    EXPECT_EQ(scale.id, "voltage-nameplate-v1");
    EXPECT_TRUE(scale.enabled);
    EXPECT_FALSE(scale.electricalInput);
    EXPECT_TRUE(scale.points.empty());
    EXPECT_FALSE(scale.referenceFrequency);
    // A freshly built model has baseOffset equal to offset. A later tare therefore shows up only
    // as a difference between the two.
    EXPECT_EQ(scale.baseOffset, scale.offset);
    EXPECT_EQ(scale.fullScale.has_value(), c.hasFullScale);
    if (c.hasFullScale) {
      EXPECT_EQ(*scale.fullScale, c.plate.range);
    }
    EXPECT_NEAR(scaledValue(c.input, scale), c.expected, 1e-12);
  }
}

TEST(VoltageNameplateScale, RefusesBadNameplates) {
  struct Case {
    const char* name;
    InputKind kind;
    VoltageNameplateSettings plate;
  };
  // Unlike bridge plates, every refused voltage plate throws the same invalid_argument text. The
  // Bridge kind is refused outright. IEPE needs a positive sensitivity and zero offset, although
  // Voltage accepts both. The last two rows have finite fields whose derived numbers exceed the
  // largest double: 1 / 1e-310 and 1e10 / 1e-300 = 1e310.
  const Case cases[] = {
      {"bridge kind", InputKind::Bridge, voltagePlate(100.0, 0.0, 4, 50.0)},
      {"zero sensitivity", InputKind::Voltage, voltagePlate(0.0, 0.0, 4, 50.0)},
      {"NaN sensitivity", InputKind::Voltage, voltagePlate(kNaN, 0.0, 4, 50.0)},
      {"infinite offset", InputKind::Voltage, voltagePlate(100.0, kInf, 4, 50.0)},
      {"unit without row", InputKind::Voltage, voltagePlate(100.0, 0.0, 59, 50.0)},
      {"negative range", InputKind::Voltage, voltagePlate(100.0, 0.0, 4, -1.0)},
      {"range too large", InputKind::Voltage, voltagePlate(100.0, 0.0, 4, 16777.216)},
      {"NaN range", InputKind::Voltage, voltagePlate(100.0, 0.0, 4, kNaN)},
      {"iepe negative sensitivity", InputKind::Iepe, voltagePlate(-10.0, 0.0, 8, 50.0)},
      {"iepe offset", InputKind::Iepe, voltagePlate(10.0, 0.001, 8, 50.0)},
      {"factor overflows", InputKind::Voltage, voltagePlate(1e-310, 0.0, 4, 50.0)},
      {"offset overflows", InputKind::Engineered, voltagePlate(1e-300, 1e10, 55, 0.0)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { voltageNameplateScale(c.kind, c.plate); }, kVoltageText))
        << c.name;
}

// Builds an enabled model from a point table. The optional offset is added after the table lookup,
// as the kinked cases show.
ScaleModel pointScale(std::vector<CalibrationPoint> points, double offset = 0.0) {
  ScaleModel scale;
  scale.id = "test";
  scale.enabled = true;
  scale.factor = 3.0;  // must be ignored by the piecewise form
  scale.offset = offset;
  scale.points = std::move(points);
  return scale;
}

TEST(ScaledValue, LinearFormAppliesFactorAndOffset) {
  ScaleModel scale;
  scale.enabled = true;
  scale.factor = 2.0;
  scale.offset = -1.0;
  // 10 × 2 − 1 = 19. Once the model is disabled, the input 10 passes through untouched.
  EXPECT_EQ(scaledValue(10.0, scale), 19.0);
  scale.enabled = false;
  EXPECT_EQ(scaledValue(10.0, scale), 10.0);
  // A reference frequency forces the linear form even with points.
  ScaleModel iepe = pointScale({{0.1, 1.0}, {0.2, 2.0}});
  iepe.factor = 10.0;
  // With a reference frequency set, the result comes from the factor: 0.5 × 10 = 5.
  iepe.referenceFrequency = 159.2;
  EXPECT_EQ(scaledValue(0.5, iepe), 5.0);
}

TEST(ScaledValue, PiecewiseFormExtendsTheEndSegments) {
  const ScaleModel two = pointScale({{0, 0}, {1000, 10}});
  // The offset 0.5 shifts every result, including the one at the (0, 0) point.
  const ScaleModel kinked = pointScale({{-100, 5}, {0, 0}, {100, 10}, {300, 20}, {400, 40}}, 0.5);
  struct Case {
    const ScaleModel& scale;
    double x;
    double expected;
  };
  // For two, the 0.01 slope continues past both ends: 2000 gives 20 and −1000 gives −10. For
  // kinked, −200 uses the first segment's −0.05 slope to reach 10, plus 0.5. 500 uses the last
  // segment's 0.2 slope from 40 at 400 to reach 60, plus 0.5. 350 lies midway between 20 and 40.
  const Case cases[] = {
      {two, 2000, 20},       {two, -1000, -10},    {two, 500, 5},       {two, 1000, 10},
      {kinked, -200, 10.5},  {kinked, -100, 5.5},  {kinked, -50, 3.0},  {kinked, 0, 0.5},
      {kinked, 50, 5.5},     {kinked, 100, 10.5},  {kinked, 200, 15.5}, {kinked, 350, 30.5},
      {kinked, 400, 40.5},   {kinked, 500, 60.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(scaledValue(c.x, c.scale), c.expected) << c.x;
}

TEST(ScaledValue, PiecewiseFormPicksTheRightSegmentOfALongTable) {
  // Alternating slopes make any wrong segment give a wrong value.
  std::vector<CalibrationPoint> points;
  // 65 points at x = 0 to 640, with y alternating between 0 and 10, so neighbouring segments have
  // slopes of +1 and −1.
  for (int i = 0; i <= 64; ++i) points.push_back({i * 10.0, (i % 2 == 0) ? 0.0 : 10.0});
  const ScaleModel scale = pointScale(points);
  for (int i = 0; i < 64; ++i) {
    const double x = i * 10.0 + 2.5;
    // 2.5 into a rising segment gives 2.5. 2.5 into a falling segment gives 10 − 2.5 = 7.5.
    const double expected = (i % 2 == 0) ? 2.5 : 7.5;
    EXPECT_DOUBLE_EQ(scaledValue(x, scale), expected) << x;
  }
}

TEST(ScaledValue, ASinglePointTableGivesNaN) {
  // A single point defines no segment, so the result is NaN rather than a constant.
  EXPECT_TRUE(std::isnan(scaledValue(5.0, pointScale({{0, 1}}))));
}

TEST(OutsideCalibration, JudgesTheUntaredValueAgainstFullScale) {
  ScaleModel scale;
  scale.enabled = true;
  scale.factor = 1.0;
  scale.fullScale = 100.0;
  scale.offset = 5.0;  // a tare of 5 taken since the scale was made
  scale.baseOffset = 0.0;
  // Inputs map to untared values equal to the input.
  EXPECT_TRUE(outsideCalibration(100.5, scale));
  EXPECT_FALSE(outsideCalibration(99.5, scale));
  EXPECT_TRUE(outsideCalibration(-100.5, scale));
  EXPECT_FALSE(outsideCalibration(100.0, scale));
  EXPECT_TRUE(outsideCalibration(kNaN, scale));
  EXPECT_TRUE(outsideCalibration(kInf, scale));
  // The same with points: the piecewise value is judged, not the input range.
  ScaleModel points = pointScale({{0, 0}, {1000, 10}}, 2.0);
  points.fullScale = 10.0;
  EXPECT_FALSE(outsideCalibration(1000.0, points));
  EXPECT_TRUE(outsideCalibration(1001.0, points));
  EXPECT_FALSE(outsideCalibration(-999.0, points));
  // Full scale 0 falls back to the table's inputs.
  points.fullScale = 0.0;
  EXPECT_TRUE(outsideCalibration(1000.5, points));
  EXPECT_TRUE(outsideCalibration(-0.5, points));
  EXPECT_FALSE(outsideCalibration(0.0, points));
}

// Even an input of 1e9 is never reported for a disabled model, for one with a reference frequency,
// or for a default linear model.
TEST(OutsideCalibration, NeverForDisabledIepeOrPlainLinearScales) {
  ScaleModel disabled = pointScale({{0, 0}, {1, 1}});
  disabled.enabled = false;
  disabled.fullScale = 1.0;
  EXPECT_FALSE(outsideCalibration(1e9, disabled));
  ScaleModel iepe = pointScale({{0.1, 1.0}, {0.2, 2.0}});
  iepe.referenceFrequency = 100.0;
  iepe.fullScale = 1.0;
  EXPECT_FALSE(outsideCalibration(1e9, iepe));
  ScaleModel linear;
  linear.enabled = true;
  EXPECT_FALSE(outsideCalibration(1e9, linear));
}

TEST(OutsideInputRange, ChecksTheRangeOfEachInputKind) {
  ChannelDescriptor bridge;
  bridge.inputKind = InputKind::Bridge;
  bridge.settings.gain = 32;
  // 536870 is below the 536870.912 limit and so inside. 536871 is outside on either sign.
  bridge.bridgeInputLimit = 2.0;  // mV/V: 536870.912 codes at gain 32
  EXPECT_FALSE(outsideInputRange(bridge, 536870.0));
  EXPECT_TRUE(outsideInputRange(bridge, 536871.0));
  EXPECT_TRUE(outsideInputRange(bridge, -536871.0));
  // A gain of 0, or a missing bridgeInputLimit, turns the bridge check off entirely.
  bridge.settings.gain = 0;
  EXPECT_FALSE(outsideInputRange(bridge, 1e12));
  bridge.settings.gain = 32;
  bridge.bridgeInputLimit.reset();
  EXPECT_FALSE(outsideInputRange(bridge, 1e12));

  ChannelDescriptor voltage;
  voltage.inputKind = InputKind::Voltage;
  // Without a voltageRange, nothing is outside. With range 5 the bound is inclusive: −5 is inside
  // and 5.01 is outside. IEPE uses the same voltageRange.
  EXPECT_FALSE(outsideInputRange(voltage, 1e12));
  voltage.voltageRange = 5.0;
  EXPECT_FALSE(outsideInputRange(voltage, -5.0));
  EXPECT_TRUE(outsideInputRange(voltage, 5.01));
  voltage.inputKind = InputKind::Iepe;
  EXPECT_TRUE(outsideInputRange(voltage, -5.01));

  // Derived channels are never reported, even when a range or limit is set.
  voltage.derived = true;
  bridge.derived = true;
  bridge.bridgeInputLimit = 2.0;
  EXPECT_FALSE(outsideInputRange(voltage, 1e12));
  EXPECT_FALSE(outsideInputRange(bridge, 1e12));
}

// The samples are nanovolts held as doubles, the same form as a reconstructed voltage companion.
SampleBlockPtr companionBlock(std::vector<double> nanovolts, std::uint32_t status = 0) {
  auto block = std::make_shared<SampleBlock>();
  block->channelId = "dev/ch1/voltage";
  block->samples = std::move(nanovolts);
  block->status = status;
  return block;
}

// rawAt converts either variant alternative to double and checks bounds with out_of_range,
// including on a default, empty block.
TEST(SampleBlockAccess, SizeAndRawAtForBothSampleTypes) {
  SampleBlock codes;
  codes.samples = std::vector<std::int32_t>{-8388608, 0, 8388607};
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes.rawAt(0), -8388608.0);
  EXPECT_EQ(codes.rawAt(2), 8388607.0);
  EXPECT_THROW(codes.rawAt(3), std::out_of_range);

  SampleBlock doubles;
  doubles.samples = std::vector<double>{1.5, -2.5};
  EXPECT_EQ(doubles.size(), 2u);
  EXPECT_EQ(doubles.rawAt(1), -2.5);
  EXPECT_THROW(doubles.rawAt(2), std::out_of_range);

  EXPECT_EQ(SampleBlock{}.size(), 0u);
  EXPECT_THROW(SampleBlock{}.rawAt(0), std::out_of_range);
}

TEST(SampleBlockAccess, ScaleInputReadsTheCompanionInMicrovolts) {
  SampleBlock block;
  block.samples = std::vector<std::int32_t>{100, 200};
  ScaleModel electrical;
  electrical.enabled = true;
  electrical.electricalInput = true;
  ScaleModel own;

  // A plain model reads the block's own code. An electrical model reads the companion instead,
  // giving NaN when there is none and dividing nanovolts by 1000 (1500 becomes 1.5).
  EXPECT_EQ(block.scaleInputAt(1, own), 200.0);
  EXPECT_TRUE(std::isnan(block.scaleInputAt(1, electrical)));  // no companion
  block.companion = companionBlock({1500.0, -2500.0});
  EXPECT_EQ(block.scaleInputAt(0, electrical), 1.5);
  EXPECT_EQ(block.scaleInputAt(1, electrical), -2.5);
  EXPECT_THROW(block.scaleInputAt(2, own), std::out_of_range);
  // An index past the block throws for both models before any companion is read.
  EXPECT_THROW(block.scaleInputAt(2, electrical), std::out_of_range);
  // A companion shorter than its block is caught, not read past.
  block.companion = companionBlock({1500.0});
  // The companion has one sample while the block has two, so index 1 throws.
  EXPECT_THROW(block.scaleInputAt(1, electrical), std::out_of_range);
}

TEST(SampleBlockAccess, OutsideScaleCombinesCalibrationAndElectricalRangeBits) {
  ScaleModel linear;
  linear.enabled = true;
  linear.fullScale = 10.0;
  ScaleModel electrical = linear;
  electrical.electricalInput = true;
  const ScaleModel withPoints = pointScale({{0, 0}, {100, 10}});

  SampleBlock block;
  block.samples = std::vector<std::int32_t>{0};
  // For a linear model, 11 exceeds full scale 10 and is outside; 5 is inside.
  EXPECT_TRUE(block.outsideScale(11.0, linear));
  EXPECT_FALSE(block.outsideScale(5.0, linear));

  // The block's own outside-electrical-range bit marks even an in-range linear value. A point
  // table ignores that bit.
  block.status = kBlockOutsideElectricalRange;
  EXPECT_TRUE(block.outsideScale(5.0, linear));
  EXPECT_FALSE(block.outsideScale(5.0, withPoints));  // a point table judges by its own inputs

  block.status = 0;
  // For an electrical model, the companion's outside-range bit is what counts, and a linear model
  // ignores it. The unusable-samples bit does not count as outside.
  block.companion = companionBlock({0.0}, kBlockOutsideElectricalRange);
  EXPECT_TRUE(block.outsideScale(5.0, electrical));
  EXPECT_FALSE(block.outsideScale(5.0, linear));
  block.companion = companionBlock({0.0}, kBlockUnusableSamples);
  EXPECT_FALSE(block.outsideScale(5.0, electrical));
}

}  // namespace
}  // namespace halvik
