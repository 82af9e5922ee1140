/*
 * Rebuilds the nanovolt electrical-voltage companion of a raw bridge block from the instrument's
 * electrical table, and checks a received companion against that rebuild. The table is first
 * turned into integer fixed point. Each code then becomes one of three things: NaN when unusable,
 * an exact integer interpolation inside the table, or a double extrapolation outside it that flags
 * the block. canReconstructElectricalVoltage reruns the rebuild and accepts a companion only when
 * its status and every sample match bit for bit.
 */
#include "core/electrical_reconstruction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "core/converter_codes.h"

#if !defined(__SIZEOF_INT128__)
#error "The electrical reconstruction needs a 128-bit integer type"
#endif

namespace halvik {
namespace {

__extension__ using Uint128 = unsigned __int128;
__extension__ using Int128 = __int128;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kCodeFractionScale = kElectricalCodeScale;
constexpr double kNanovoltsPerMicrovolt = 1000.0;
// Every double strictly inside (-2^63, 2^63) rounds to a representable int64.
constexpr double kInt64Bound = 9223372036854775808.0;

struct FixedPoint {
  std::int64_t x;  // converter code, 8 fraction bits
  std::int64_t y;  // nanovolts
};

// Rounds half away from zero and refuses non-finite results or any at or beyond ±2^63, so the cast
// cannot overflow; for example -0.0025 at scale 1000 gives -2.5, then -3.
std::optional<std::int64_t> toFixed(double value, double scale) {
  const double scaled = value * scale;
  if (!std::isfinite(scaled) || scaled <= -kInt64Bound || scaled >= kInt64Bound) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(scaled));
}

// The fixed-point table, or empty when a value is not finite, does not fit 64 bits,
// or the inputs do not strictly increase.
std::optional<std::vector<FixedPoint>> fixedPointTable(const std::vector<CalibrationPoint>& points) {
  std::vector<FixedPoint> table;
  table.reserve(points.size());
  for (const CalibrationPoint& p : points) {
    if (!std::isfinite(p.input) || !std::isfinite(p.value)) return std::nullopt;
    const auto x = toFixed(p.input, static_cast<double>(kCodeFractionScale));
    const auto y = toFixed(p.value, kNanovoltsPerMicrovolt);
    if (!x || !y) return std::nullopt;
    // Checked after rounding, so distinct inputs that round to one fixed value are refused; this
    // keeps every span positive and the table sorted for lower_bound.
    if (!table.empty() && *x <= table.back().x) return std::nullopt;
    table.push_back({*x, *y});
  }
  return table;
}

// Y(k-1) + (Y(k) - Y(k-1)) * (C - X(k-1)) / (X(k) - X(k-1)), truncating toward zero.
// The product can need up to 128 bits for extreme table values, so it is formed on magnitudes
// in 128-bit arithmetic; the result always lies between Y(k-1) and Y(k).
std::int64_t interpolateFixed(const FixedPoint& a, const FixedPoint& b, std::int64_t c) {
  const Int128 dy = static_cast<Int128>(b.y) - a.y;
  // Differences are formed in 128 bits because two int64 values of opposite sign can differ by
  // more than int64 holds.
  const Uint128 span = static_cast<Uint128>(static_cast<Int128>(b.x) - a.x);  // > 0
  const Uint128 along = static_cast<Uint128>(static_cast<Int128>(c) - a.x);  // 0 .. span
  const Uint128 magnitude = static_cast<Uint128>(dy < 0 ? -dy : dy);
  // Dividing the magnitude truncates toward zero for either sign: dy -7, along 1, span 2 gives 3,
  // so the step is -3 rather than -4; with a (0,0), b (1000,-5000) and c 300 the result is -1500.
  const Uint128 quotient = magnitude * along / span;  // both factors < 2^64: no overflow
  const Int128 step = dy < 0 ? -static_cast<Int128>(quotient) : static_cast<Int128>(quotient);
  return static_cast<std::int64_t>(a.y + step);
}

// Compares the channel rate rounded to whole millihertz with the table's rate, so 1000/3 Hz
// (333333.33 mHz) matches 333333; zero parts return false before hertz() could throw.
bool rateMatches(const DeviceElectricalProfile& profile, const SampleRate& rate) {
  if (rate.numerator == 0 || rate.denominator == 0) return false;
  const double millihertz = rate.hertz() * 1000.0;
  if (!std::isfinite(millihertz) || millihertz >= kInt64Bound) return false;
  return std::llround(millihertz) == static_cast<long long>(profile.rateMillihertz);
}

// Any NaN equals any NaN regardless of payload; otherwise the bit patterns must match, so 0.0 and
// -0.0 differ.
bool sameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool isVoltageCompanion(const SampleBlock& raw, const SampleBlock& voltage) {
  return voltage.channelId == raw.channelId + std::string(kVoltageChannelSuffix) &&
         voltage.firstIndex == raw.firstIndex && voltage.size() == raw.size() &&
         voltage.sampleRate == raw.sampleRate && voltage.timeAnchor == raw.timeAnchor &&
         voltage.samplePeriod == raw.samplePeriod && voltage.deviceTimeMs == raw.deviceTimeMs;
}

SampleBlockPtr reconstructElectricalVoltage(const SampleBlock& raw, const ChannelDescriptor& rawChannel,
                                            const ChannelDescriptor& voltageChannel) {
  // Returns null on mismatched ids, a voltage channel without the electrical mark or profile,
  // double or empty samples, fewer than two table points, another gain, another rate unless
  // rate-independent, or a rejected table.
  if (raw.channelId != rawChannel.id || voltageChannel.id != rawChannel.id + std::string(kVoltageChannelSuffix) ||
      !voltageChannel.electricalVoltage || !voltageChannel.electrical)
    return nullptr;
  const auto* codes = std::get_if<std::vector<std::int32_t>>(&raw.samples);
  if (codes == nullptr || codes->empty()) return nullptr;
  const DeviceElectricalProfile& profile = *voltageChannel.electrical;
  if (profile.points.size() < 2 || profile.gain != rawChannel.settings.gain) return nullptr;
  if (!voltageChannel.electricalRateIndependent && !rateMatches(profile, rawChannel.settings.sampleRate))
    return nullptr;
  const auto table = fixedPointTable(profile.points);
  if (!table) return nullptr;

  const std::vector<CalibrationPoint>& points = profile.points;
  // Any bit in the low byte of the source status makes every sample of the block unusable.
  const bool sourceFault = (raw.status & 0xFFu) != 0;
  std::uint32_t flags = 0;
  std::vector<double> values;
  values.reserve(codes->size());
  for (const std::int32_t code : *codes) {
    if (sourceFault || isSaturatedCode(code)) {
      values.push_back(kNaN);
      flags |= kBlockUnusableSamples;
      continue;
    }
    const std::int64_t c = static_cast<std::int64_t>(code) * kCodeFractionScale;
    if (c >= table->front().x && c <= table->back().x) {
      // First k >= 1 with X(k) >= C.
      const auto upper = std::lower_bound(table->begin() + 1, table->end(), c,
                                          [](const FixedPoint& p, std::int64_t value) { return p.x < value; });
      // Starting the search at begin()+1 keeps upper-1 valid, and c not exceeding back().x keeps
      // upper short of end(); when c equals the first X this picks segment 0..1 with along 0.
      const std::int64_t r = interpolateFixed(*(upper - 1), *upper, c);
      // Interpolated values outside the int32 range become NaN and are flagged unusable.
      if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) {
        values.push_back(kNaN);
        flags |= kBlockUnusableSamples;
      } else {
        values.push_back(static_cast<double>(r));
      }
      continue;
    }
    // Below the table the first segment is extended, above it the last; with points (0,0) and
    // (100,50) µV, code 200 gives 100 µV, then 100000 nV.
    const bool below = static_cast<double>(code) < points.front().input;
    const CalibrationPoint& a = below ? points[0] : points[points.size() - 2];
    const CalibrationPoint& b = below ? points[1] : points[points.size() - 1];
    if (a.input == b.input) {
      values.push_back(kNaN);
      flags |= kBlockUnusableSamples;
      continue;
    }
    values.push_back((a.value + (b.value - a.value) * (static_cast<double>(code) - a.input) / (b.input - a.input)) *
                     kNanovoltsPerMicrovolt);
    flags |= kBlockOutsideElectricalRange;
  }

  auto block = std::make_shared<SampleBlock>();
  block->channelId = voltageChannel.id;
  block->firstIndex = raw.firstIndex;
  block->sampleRate = raw.sampleRate;
  // Only the source's three low status bits (alarm, samples lost, simulated) are carried over; the
  // reconstruction's own bits come from flags.
  block->status = (raw.status & 7u) | flags;
  block->samples = std::move(values);
  block->timeAnchor = raw.timeAnchor;
  block->deviceTimeMs = raw.deviceTimeMs;
  block->samplePeriod = raw.samplePeriod;
  return block;
}

bool canReconstructElectricalVoltage(const SampleBlock& raw, const SampleBlock& voltage,
                                     const ChannelDescriptor& rawChannel,
                                     const ChannelDescriptor& voltageChannel) {
  if (!isVoltageCompanion(raw, voltage)) return false;
  const auto* expected = std::get_if<std::vector<double>>(&voltage.samples);
  if (expected == nullptr) return false;
  const SampleBlockPtr rebuilt = reconstructElectricalVoltage(raw, rawChannel, voltageChannel);
  if (!rebuilt || rebuilt->status != voltage.status) return false;
  const auto& actual = std::get<std::vector<double>>(rebuilt->samples);
  return actual.size() == expected->size() && std::equal(actual.begin(), actual.end(), expected->begin(), sameBits);
}

}  // namespace halvik
