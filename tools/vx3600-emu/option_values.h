// Readers of the values of vx3600-emu's options. Each throws std::invalid_argument whose text
// starts with the option it reads for ("--rate: not a number").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::vx3600::emu {

[[noreturn]] void failOption(std::string_view option, std::string_view why);

// Decimal, or hexadecimal after 0x; at most `max`.
std::uint64_t parseUnsigned(std::string_view option, std::string_view text, std::uint64_t max);
// A finite number, the whole text.
double parseDouble(std::string_view option, std::string_view text);
// Every piece between separators, empty ones included.
std::vector<std::string_view> splitText(std::string_view text, char separator);
std::vector<std::uint8_t> readOptionFile(std::string_view option, const std::string& path, std::size_t maxBytes);

}  // namespace halvik::vx3600::emu
