/*
 * Turns option values into numbers, pieces and file bytes, and reports every refusal through
 * failOption, which throws std::invalid_argument prefixed with the option's name.
 */
#include "option_values.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace halvik::vx3600::emu {

void failOption(std::string_view option, std::string_view why) {
  throw std::invalid_argument(std::string(option) + ": " + std::string(why));
}

std::uint64_t parseUnsigned(std::string_view option, std::string_view text, std::uint64_t max) {
  int base = 10;
  // The prefix needs more than two characters, so "0x" alone stays decimal and fails as not a
  // number after reading "0".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) failOption(option, "not a number");
  if (value > max) failOption(option, "out of range");
  return value;
}

double parseDouble(std::string_view option, std::string_view text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(std::string(text), &used);
    // The catch below takes std::logic_error, so it also catches this failOption and rethrows with
    // the same message; "inf" and "nan" parse but fail the finiteness test.
    if (used != text.size() || !std::isfinite(value)) failOption(option, "not a number");
    return value;
  } catch (const std::logic_error&) {
    failOption(option, "not a number");
  }
}

std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(separator, from);
    // "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::vector<std::uint8_t> readOptionFile(std::string_view option, const std::string& path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) failOption(option, "cannot read " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is read before its length is checked.
  if (bytes.size() > maxBytes) failOption(option, "file longer than " + std::to_string(maxBytes) + " bytes");
  return bytes;
}

}  // namespace halvik::vx3600::emu
