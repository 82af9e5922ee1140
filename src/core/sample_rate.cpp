/*
 * Rate fractions: equality of reduced values, conversion to hertz that throws on a zero part, and
 * the time of a sample index counted from zero.
 */
#include <numeric>
#include <stdexcept>

#include "core/records.h"

namespace halvik {
namespace {

bool valid(const SampleRate& rate) { return rate.numerator != 0 && rate.denominator != 0; }

}  // namespace

bool SampleRate::operator==(const SampleRate& other) const {
  // So 2000/2 equals 1000/1, while 0/1 and 0/5 are compared raw and differ.
  if (!valid(*this) || !valid(other)) return numerator == other.numerator && denominator == other.denominator;
  const std::uint64_t g = std::gcd(numerator, denominator);
  const std::uint64_t og = std::gcd(other.numerator, other.denominator);
  return numerator / g == other.numerator / og && denominator / g == other.denominator / og;
}

double SampleRate::hertz() const {
  if (!valid(*this)) throw std::invalid_argument("Invalid sample rate");
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

double SampleRate::secondsAt(std::uint64_t sampleIndex) const {
  return static_cast<double>(sampleIndex) / hertz();
}

}  // namespace halvik
