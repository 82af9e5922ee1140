// Builds valid TEDS data sheets from the input, encodes them and decodes the image
// again: the nameplate must come back within the precision of the stored fields.
// The encoder may refuse only limits that single precision cannot carry.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vx3600/protocol/teds.h"
#include "vx3600/protocol/teds_encode.h"

using namespace halvik::vx3600;

namespace {

// 2^-23 is one step of a float's 23-bit fraction relative to 1, so it is the relative tolerance
// used for every value that passes through single precision.
constexpr double kSingleEps = 1.0 / 8388608.0;  // 2^-23

// Passes when the gap is within a relative share of the expected value plus a fixed allowance; for
// example, near(1.05, 1.0, 0, 0.05 + 1e-9) passes.
bool near(double actual, double expected, double relative, double absolute) {
  return std::fabs(actual - expected) <= relative * std::fabs(expected) + absolute;
}

// Yields limits of three shapes: raw bit patterns, which can be NaN, infinite or subnormal;
// decimal fractions such as 123456 / 10^3 = 123.456; or uniform values in ±1e6. With fewer than 8
// bytes left, case 0 fills only the leading bytes and the rest stay zero.
double consumeLimit(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      double raw = 0;
      const auto bytes = in.ConsumeBytes<std::uint8_t>(sizeof raw);
      if (!bytes.empty()) std::memcpy(&raw, bytes.data(), bytes.size());
      return raw;
    }
    case 1:
      return in.ConsumeIntegralInRange<std::int32_t>(-1000000, 1000000) /
             std::pow(10.0, in.ConsumeIntegralInRange(0, 6));
    default:
      return in.ConsumeFloatingPointInRange(-1e6, 1e6);
  }
}

// Models the stored initials: the first three characters with lowercase letters raised to
// uppercase and anything else turned into a space, then trailing spaces dropped. For example "ab1"
// becomes "AB" and " b" becomes " B", because leading spaces stay.
std::string expectedInitials(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(c);
    } else {
      out.push_back(' ');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Keeps printable ASCII except ';' and '=', which delimit the key=value text, then trims spaces at
// both ends; an all-space or all-dropped value gives an empty string.
std::string cleaned(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c >= 32 && c <= 126 && c != ';' && c != '=') out.push_back(c);
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// Decoded value of an offset-and-step code field for a requested value.
void checkScaled(double requested, double decoded, double maxCode) {
  // Largest decodable value is maxCode steps of 0.1 above the 0.1 offset; for example, 511 gives
  // 51.2.
  const double top = maxCode * 0.1 + 0.1;
  // A value whose code ratio is not a positive finite number is stored as code 0.
  const double ratio = (requested - 0.1) / 0.1;
  if (!std::isfinite(ratio) || !(ratio > 0.0)) {
    if (!near(decoded, 0.1, 1e-12, 0)) std::abort();
  } else if (requested >= top) {
    if (!near(decoded, top, 1e-12, 0)) std::abort();
  } else if (!near(decoded, requested, 1e-12, 0.05 + 1e-9)) {
    std::abort();
  }
}

// Reads width bits starting at bit index bit, least significant first within each byte and within
// the field; bit 14 is bit 6 of byte 1.
std::uint64_t bitsAt(const TedsImage& image, std::size_t bit, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>((image[(bit + i) / 8] >> ((bit + i) % 8)) & 1U) << i;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  halvik::TedsBridgeWriteSpec sheet;
  // Each range fits its field width checked below: 14 bits for the manufacturer, 15 for the model,
  // 6 for the version and 24 for the serial.
  sheet.manufacturerId = in.ConsumeIntegralInRange<std::uint16_t>(17, 16381);
  sheet.modelNumber = in.ConsumeIntegralInRange<std::uint16_t>(0, 32767);
  const int letter = in.ConsumeIntegralInRange(0, 27);
  // Letter 0 gives NUL, 27 gives a space, and 1..26 give 'A'..'Z'.
  sheet.versionLetter = letter == 0 ? '\0' : letter == 27 ? ' ' : static_cast<char>('A' + letter - 1);
  sheet.versionNumber = in.ConsumeIntegralInRange<std::uint8_t>(0, 63);
  sheet.serialNumber = in.ConsumeIntegralInRange<std::uint32_t>(0, 16777215);
  sheet.unit = in.ConsumeIntegralInRange<std::uint8_t>(0, 50);
  sheet.minPhysical = consumeLimit(in);
  sheet.maxPhysical = consumeLimit(in);
  if (!std::isfinite(sheet.minPhysical) || !std::isfinite(sheet.maxPhysical)) return 0;
  if (sheet.minPhysical > sheet.maxPhysical) std::swap(sheet.minPhysical, sheet.maxPhysical);
  // After the swap, equal limits are the only remaining invalid pair and are skipped.
  if (!(sheet.minPhysical < sheet.maxPhysical)) return 0;
  // Magnitude in [1e-6, 1000] with a random sign.
  sheet.sensitivity = in.ConsumeFloatingPointInRange(0.000001, 1000.0) * (in.ConsumeBool() ? -1.0 : 1.0);
  sheet.bridgeType = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
  // Unconstrained doubles drive checkScaled and the response-time check through their zero and
  // saturation branches.
  sheet.impedance = in.ConsumeFloatingPoint<double>();
  sheet.responseTime = in.ConsumeFloatingPoint<double>();
  sheet.excitationNominal = in.ConsumeFloatingPoint<double>();
  sheet.excitationMin = in.ConsumeFloatingPointInRange(-10.0, 60.0);
  sheet.excitationMax = in.ConsumeFloatingPointInRange(-10.0, 60.0);
  sheet.calibrationDays = in.ConsumeIntegral<std::uint16_t>();
  sheet.calibrationPeriod = in.ConsumeIntegral<std::uint16_t>();
  sheet.measurementId = in.ConsumeIntegral<std::uint16_t>();
  sheet.calibrationInitials = in.ConsumeRandomLengthString(6);
  sheet.manufacturerText = in.ConsumeRandomLengthString(60);
  sheet.modelText = in.ConsumeRandomLengthString(60);
  sheet.typeText = in.ConsumeRandomLengthString(60);

  // A unit of the extended force table is stored in newtons.
  const auto extended = findExtendedForceUnitByCode(sheet.unit);
  const double newtonsPerUnit = extended ? extended->newtonsPerUnit : 1.0;

  TedsImage image;
  try {
    image = encodeTedsBridgeImage(sheet);
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    // The encoder stores the limits as floats after conversion to newtons. For example, limits 1.0
    // and 1.00000001 both round to 1.0f, so rangeKept is false and a refusal is expected.
    const auto storedMin = static_cast<float>(sheet.minPhysical * newtonsPerUnit);
    const auto storedMax = static_cast<float>(sheet.maxPhysical * newtonsPerUnit);
    const bool rangeKept = std::isfinite(storedMin) && std::isfinite(storedMax) && storedMin < storedMax;
    // The first message is allowed only when the stored range collapsed, the second only when it
    // survived; any other message aborts.
    if (message == "TEDS 量程上限必须大于下限") {
      if (rangeKept) std::abort();  // a range single precision carries must be accepted
    } else if (message != "TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间" || !rangeKept) {
      std::abort();
    }
    return 0;
  }

  // Each of the four 32-byte pages must sum to 0 modulo 256.
  for (std::size_t page = 0; page < 4; ++page) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 32; ++i) sum += image[32 * page + i];
    if (sum % 256 != 0) std::abort();
  }
  if (bitsAt(image, 0, 14) != sheet.manufacturerId || bitsAt(image, 14, 15) != sheet.modelNumber ||
      bitsAt(image, 34, 6) != sheet.versionNumber || bitsAt(image, 40, 24) != sheet.serialNumber) {
    std::abort();
  }

  // A template the encoder wrote must always decode.
  const auto t = decodeTedsBridgeTemplate(image);
  if (!t) std::abort();

  // Which unit the decoder sees depends on whether the UNIT pair survived the 95-character cut.
  std::string text;
  // Rebuilds the expected user text in MFR, MODEL, TYPE, UNIT order, skipping empty values and
  // joining pairs with ';', for example "MFR=A;TYPE=B".
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"MFR", cleaned(sheet.manufacturerText)},
                                   {"MODEL", cleaned(sheet.modelText)},
                                   {"TYPE", cleaned(sheet.typeText)},
                                   {"UNIT", extended ? std::string(extended->tag) : std::string()}}) {
    if (value.empty()) continue;
    if (!text.empty()) text.push_back(';');
    text += key + "=" + value;
  }
  const bool textFits = text.size() <= kTedsMaxTextChars;
  double perUnit = 1.0;
  // When the decoder reports the extended code, it must equal the requested one. Otherwise it
  // falls back to the newton code, and the limits are expected in newtons.
  if (extended && (textFits || t->unit == sheet.unit)) {
    if (t->unit != sheet.unit) std::abort();
  } else if (extended) {
    if (t->unit != kNewtonUnitCode) std::abort();
    perUnit = newtonsPerUnit;  // read back in newtons
  } else if (t->unit != sheet.unit) {
    std::abort();
  }
  // Fitting text must come back whole and field by field; cut text must be a prefix of its first
  // kTedsMaxTextChars characters.
  if (textFits) {
    if (t->userText != text) std::abort();
    if (t->manufacturerText != cleaned(sheet.manufacturerText) || t->modelText != cleaned(sheet.modelText) ||
        t->typeText != cleaned(sheet.typeText)) {
      std::abort();
    }
  } else if (t->userText != text.substr(0, kTedsMaxTextChars).substr(0, t->userText.size())) {
    std::abort();
  }

  // Limits: single precision, plus the rounding of the unit conversion.
  const double rel = kSingleEps + 1e-15;
  // Absolute allowance for limits that land among subnormal floats, widened when the unit is
  // smaller than a newton.
  const double tiny = 1e-44 * std::max(1.0, 1.0 / newtonsPerUnit);
  if (!near(t->minPhysical, sheet.minPhysical * perUnit, rel, tiny * perUnit) ||
      !near(t->maxPhysical, sheet.maxPhysical * perUnit, rel, tiny * perUnit)) {
    std::abort();
  }
  // The rated output is carried as two single-precision electrical limits: its error
  // grows as the range narrows relative to its largest magnitude, and as the stored
  // limits sink into the subnormal floats.
  const double bound = std::max(std::fabs(sheet.minPhysical), std::fabs(sheet.maxPhysical));
  // Spread scales the error: limits -10..10 give 0.5, while 99..100 give 100, a tolerance 200
  // times wider.
  const double spread = bound / (sheet.maxPhysical - sheet.minPhysical);
  const double storedBound = bound * newtonsPerUnit;
  // Near the subnormal floats the absolute step of about 1.4e-45 dominates, so the relative
  // precision worsens as storedBound shrinks.
  const double precision = std::max(kSingleEps, 1.5e-45 / storedBound);
  if (!near(t->sensitivity, sheet.sensitivity, 4 * precision * spread + 1e-15, 1e-41 * spread)) std::abort();

  if (t->bridgeType != sheet.bridgeType) std::abort();
  // The code maxima are 2^18-1 for impedance and 2^9-1 for excitation.
  checkScaled(sheet.impedance, t->impedance, 262143);
  checkScaled(sheet.excitationNominal, t->excitationNominal, 511);
  checkScaled(sheet.excitationMin, t->excitationMin, 511);
  checkScaled(sheet.excitationMax, t->excitationMax, 511);
  // Response time: code ln(t / 1e-6) / ln 1.3, rounded; 0 when that is not a positive finite number.
  const double rt = sheet.responseTime;
  // Value of the top code, 63.
  const double topResponse = 1e-6 * std::pow(1.3, 63);
  // The divisor is ln 1.3. Requests below 1e-6 clamp to 0 steps and fall into the code-0 branch;
  // for example, 1.3e-6 gives one step.
  const double steps = std::log(std::max(rt, 1e-6) / 1e-6) / 0.26236426446749106;
  if (!std::isfinite(steps) || !(steps > 0.0)) {
    if (!near(t->responseTime, 1e-6, 1e-12, 0)) std::abort();
  } else if (rt >= topResponse) {
    if (!near(t->responseTime, topResponse, 1e-12, 0)) std::abort();
  } else if (!(t->responseTime / rt <= 1.141 && rt / t->responseTime <= 1.141)) {  // sqrt(1.3)
    std::abort();
  }

  if (t->calibrationDays != sheet.calibrationDays) std::abort();
  if (t->calibrationInitials != expectedInitials(sheet.calibrationInitials)) std::abort();
  // Period and measurement ID saturate at 4095 and 2047, while calibrationDays must round-trip in
  // full.
  if (t->calibrationPeriod != std::min<std::uint16_t>(sheet.calibrationPeriod, 4095)) std::abort();
  if (t->measurementId != std::min<std::uint16_t>(sheet.measurementId, 2047)) std::abort();
  return 0;
}
