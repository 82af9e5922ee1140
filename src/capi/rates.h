// The converter's nominal sample rates, independent of any session.
#pragma once

#include <array>

#include "halvik_daq.h"

namespace halvik::capi {

inline constexpr std::array<double, 15> kSupportedRatesHz{2.5,  5.0,    10.0,   20.0,   50.0,
                                                          60.0, 100.0,  400.0,  1200.0, 2400.0,
                                                          4800.0, 7200.0, 14400.0, 19200.0, 38400.0};
static_assert(kSupportedRatesHz.size() == HALVIK_DAQ_SUPPORTED_RATE_COUNT);

}  // namespace halvik::capi
