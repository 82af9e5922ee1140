// Little-endian readers and writers for the instrument's byte protocol.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace halvik::vx3600 {

namespace detail {
// Written so that a huge offset cannot wrap around the size check.
inline bool fits(std::size_t size, std::uint64_t offset, std::uint64_t width) {
  // Offset equal to size passes the first test and then needs width 0. For example, size 8 with
  // offset 6 passes for width 2 (8 - 6 = 2) but fails for width 4.
  return offset <= size && size - offset >= width;
}
}  // namespace detail

inline std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (!detail::fits(bytes.size(), offset, 2)) throw std::out_of_range("Truncated u16");
  // The narrowing cast cannot lose bits here, because fits has already shown that offset is at
  // most the span size.
  const auto at = static_cast<std::size_t>(offset);
  // The low byte comes first, so the bytes 0x34 0x12 read as 0x1234.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (!detail::fits(bytes.size(), offset, 4)) throw std::out_of_range("Truncated u32");
  const auto at = static_cast<std::size_t>(offset);
  // Each byte is widened to u32 before shifting, so a top byte of 0xFF shifted by 24 stays
  // unsigned instead of reaching an int sign bit.
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Two's-complement view of the u32 at offset.
inline std::int32_t readI32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // For example, the bytes FF FF FF FF read as -1.
  return static_cast<std::int32_t>(readU32(bytes, offset));
}

// In-place writers for encoders that fill a fixed-size block.
inline void writeU16(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint16_t value) {
  if (!detail::fits(bytes.size(), offset, 2)) throw std::out_of_range("Truncated u16");
  const auto at = static_cast<std::size_t>(offset);
  // The casts keep only the low 8 bits of each shifted value, so the low byte is written first.
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeU32(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint32_t value) {
  if (!detail::fits(bytes.size(), offset, 4)) throw std::out_of_range("Truncated u32");
  const auto at = static_cast<std::size_t>(offset);
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 3] = static_cast<std::uint8_t>(value >> 24);
}

inline void writeI32(std::span<std::uint8_t> bytes, std::uint64_t offset, std::int32_t value) {
  // The bits are written unchanged, so -2 becomes FE FF FF FF.
  writeU32(bytes, offset, static_cast<std::uint32_t>(value));
}

// Appending writers for encoders that grow a buffer.
inline void appendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  // No bounds check is needed, because the vector grows by exactly two bytes.
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // The shifts 0, 8, 16 and 24 emit four bytes, low byte first: 0x12345678 appends 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace halvik::vx3600
