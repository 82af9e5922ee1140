// Standard CRC-32 (ISO-HDLC / zlib) used by the stored images and electrical banks.
#pragma once

#include <cstdint>
#include <span>

namespace halvik::vx3600 {

// Reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF.
// portableCrc of the ASCII digits "123456789" is 0xCBF43926.
std::uint32_t portableCrc(std::span<const std::uint8_t> bytes);

}  // namespace halvik::vx3600
