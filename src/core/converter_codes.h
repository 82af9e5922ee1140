// The range of the 24-bit converter behind a bridge input. The core owns it because its scales,
// calibration checks and electrical reconstruction need it; the instrument's protocol refers to it.
#pragma once

#include <cstdint>

namespace halvik {

// Signed 24-bit codes. The converter reports an input beyond its range as the end code itself,
// so a code at either end is a saturated reading, not a measurement.
inline constexpr std::int32_t kConverterCodeMin = -(std::int32_t{1} << 23);
inline constexpr std::int32_t kConverterCodeMax = (std::int32_t{1} << 23) - 1;

// Code at the positive full scale (2^23), the divisor of ratiometric scales.
inline constexpr double kConverterFullScaleCode = -static_cast<double>(kConverterCodeMin);

// Electrical tables hold codes with 8 fraction bits: table code = converter code × 256.
inline constexpr std::int32_t kElectricalCodeScale = 256;

constexpr bool isSaturatedCode(std::int64_t code) { return code <= kConverterCodeMin || code >= kConverterCodeMax; }

}  // namespace halvik
