// The VX3600's own facts, one place each: its identity, its sample rates and the electrical bank
// that serves each, the rate from which it sends full packets, and its converter's codes (owned
// by the core, which needs them too).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/converter_codes.h"

namespace halvik::vx3600 {

// Model and vendor of the version reply; an instrument that reports others is not a VX3600.
inline constexpr std::string_view kModel = "VX3600";
inline constexpr std::string_view kVendor = "HALVIK";

// The converter's 15 rates in millihertz, ascending (there is no 16.6 Hz).
inline constexpr std::array<std::uint32_t, 15> kSupportedRatesMillihertz{
    2500, 5000, 10000, 20000, 50000, 60000, 100000, 400000, 1200000, 2400000, 4800000, 7200000, 14400000, 19200000,
    38400000};

// From this rate on the instrument fills every sample packet and converts with electrical bank 1;
// below it a packet holds one sample and bank 0 applies.
inline constexpr std::uint32_t kFastRateMillihertz = 60000;
inline constexpr double kFastRateHz = kFastRateMillihertz / 1000.0;

constexpr bool isSupportedRate(std::uint32_t rateMillihertz) {
  return std::find(kSupportedRatesMillihertz.begin(), kSupportedRatesMillihertz.end(), rateMillihertz) !=
         kSupportedRatesMillihertz.end();
}

// The electrical bank (0 or 1) that serves a rate.
constexpr std::size_t electricalBankFor(std::uint32_t rateMillihertz) {
  return rateMillihertz >= kFastRateMillihertz ? 1 : 0;
}
constexpr std::size_t electricalBankFor(double rateHz) { return rateHz >= kFastRateHz ? 1 : 0; }

static_assert(std::is_sorted(kSupportedRatesMillihertz.begin(), kSupportedRatesMillihertz.end()));
static_assert(isSupportedRate(kFastRateMillihertz), "the threshold is itself a rate of bank 1");

}  // namespace halvik::vx3600
