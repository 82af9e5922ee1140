// The converter's nominal sample rates in hertz, independent of any session.
#pragma once

#include <array>
#include <cstddef>

#include "halvik_daq.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::capi {

inline constexpr std::array<double, vx3600::kSupportedRatesMillihertz.size()> kSupportedRatesHz = [] {
  std::array<double, vx3600::kSupportedRatesMillihertz.size()> hertz{};
  for (std::size_t i = 0; i < hertz.size(); ++i) hertz[i] = vx3600::kSupportedRatesMillihertz[i] / 1000.0;
  return hertz;
}();
static_assert(kSupportedRatesHz.size() == HALVIK_DAQ_SUPPORTED_RATE_COUNT);

}  // namespace halvik::capi
