// Helpers the codec tests share: a byte buffer, a little-endian writer independent of the
// library's own, and a check of an exception's type and exact text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvik::vx3600 {

using Bytes = std::vector<std::uint8_t>;

inline void putLe32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Passes when fn throws Exception (or a type derived from it) whose text is exactly `text`.
template <typename Exception, typename Fn>
void expectThrowWithText(Fn&& fn, const std::string& text) {
  try {
    fn();
    FAIL() << "expected an exception with \"" << text << "\"";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

}  // namespace halvik::vx3600
