// The 288-byte image of a portable loading calibration stored in the instrument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace halvik::vx3600 {

inline constexpr std::size_t kPortableImageBytes = 288;
inline constexpr std::uint32_t kPortableSchema = 1;
inline constexpr std::uint16_t kPortableGain = 32;
// Largest |bridge voltage| a stored point may hold, microvolts.
inline constexpr double kPortableMaxInputMicrovolts = 250000.0;

using PortableImage = std::array<std::uint8_t, kPortableImageBytes>;

// Throws std::invalid_argument: the nameplate and point-list errors of the
// measurement model, "Invalid portable calibration metadata" or "Portable voltage out of range".
PortableImage encodePortableCalibration(const PortableLoadingCalibration& record);

// Accepts only the exact image the encoder produces for the decoded record.
// Throws std::invalid_argument "Invalid portable calibration schema",
// "Unterminated portable calibration text", "Noncanonical portable calibration payload"
// or an error of the encoder.
PortableLoadingCalibration decodePortableCalibration(const PortableImage& image);

}  // namespace halvik::vx3600
