#include "vx3600/protocol/instrument.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace halvik::vx3600 {
namespace {

TEST(InstrumentRates, TheTableAndTheBankOfEachRate) {
  struct Case {
    std::uint32_t millihertz;
    bool supported;
    std::size_t bank;
  };
  const Case cases[] = {
      {2500, true, 0},     {50000, true, 0},      {59999, false, 0},     {60000, true, 1},
      {16600, false, 0},   {38400000, true, 1},   {38400001, false, 1},  {0, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSupportedRate(c.millihertz), c.supported) << c.millihertz;
    EXPECT_EQ(electricalBankFor(c.millihertz), c.bank) << c.millihertz;
    // The driver asks in hertz, the emulator in millihertz: both must pick the same bank.
    EXPECT_EQ(electricalBankFor(c.millihertz / 1000.0), c.bank) << c.millihertz;
  }
}

TEST(InstrumentRates, EveryRateIsServedByTheBankItsSideOfTheThresholdNames) {
  std::size_t bank0 = 0;
  for (const std::uint32_t mhz : kSupportedRatesMillihertz) {
    if (electricalBankFor(mhz) == 0) ++bank0;
    EXPECT_EQ(electricalBankFor(mhz), electricalBankFor(mhz / 1000.0)) << mhz;
  }
  // Five slow rates (2.5 to 50 Hz) on bank 0, the ten from 60 Hz on bank 1.
  EXPECT_EQ(bank0, 5u);
}

TEST(ConverterCodes, OnlyTheEndCodesAreSaturated) {
  EXPECT_TRUE(isSaturatedCode(-8388608));
  EXPECT_TRUE(isSaturatedCode(8388607));
  EXPECT_FALSE(isSaturatedCode(-8388607));
  EXPECT_FALSE(isSaturatedCode(8388606));
  EXPECT_EQ(kConverterFullScaleCode, 8388608.0);
}

}  // namespace
}  // namespace halvik::vx3600
