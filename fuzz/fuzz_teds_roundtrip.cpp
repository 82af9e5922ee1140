// Builds valid TEDS write specs from the input, encodes them and decodes the image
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

constexpr double kSingleEps = 1.0 / 8388608.0;  // 2^-23

bool near(double actual, double expected, double relative, double absolute) {
  return std::fabs(actual - expected) <= relative * std::fabs(expected) + absolute;
}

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
  halvik::TedsBridgeWriteSpec spec;
  spec.manufacturerId = in.ConsumeIntegralInRange<std::uint16_t>(17, 16381);
  spec.modelNumber = in.ConsumeIntegralInRange<std::uint16_t>(0, 32767);
  const int letter = in.ConsumeIntegralInRange(0, 27);
  spec.versionLetter = letter == 0 ? '\0' : letter == 27 ? ' ' : static_cast<char>('A' + letter - 1);
  spec.versionNumber = in.ConsumeIntegralInRange<std::uint8_t>(0, 63);
  spec.serialNumber = in.ConsumeIntegralInRange<std::uint32_t>(0, 16777215);
  spec.unit = in.ConsumeIntegralInRange<std::uint8_t>(0, 50);
  spec.minPhysical = consumeLimit(in);
  spec.maxPhysical = consumeLimit(in);
  if (!std::isfinite(spec.minPhysical) || !std::isfinite(spec.maxPhysical)) return 0;
  if (spec.minPhysical > spec.maxPhysical) std::swap(spec.minPhysical, spec.maxPhysical);
  if (!(spec.minPhysical < spec.maxPhysical)) return 0;
  spec.sensitivity = in.ConsumeFloatingPointInRange(0.000001, 1000.0) * (in.ConsumeBool() ? -1.0 : 1.0);
  spec.bridgeType = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
  spec.impedance = in.ConsumeFloatingPoint<double>();
  spec.responseTime = in.ConsumeFloatingPoint<double>();
  spec.excitationNominal = in.ConsumeFloatingPoint<double>();
  spec.excitationMin = in.ConsumeFloatingPointInRange(-10.0, 60.0);
  spec.excitationMax = in.ConsumeFloatingPointInRange(-10.0, 60.0);
  spec.calibrationDays = in.ConsumeIntegral<std::uint16_t>();
  spec.calibrationPeriod = in.ConsumeIntegral<std::uint16_t>();
  spec.measurementId = in.ConsumeIntegral<std::uint16_t>();
  spec.calibrationInitials = in.ConsumeRandomLengthString(6);
  spec.manufacturerText = in.ConsumeRandomLengthString(60);
  spec.modelText = in.ConsumeRandomLengthString(60);
  spec.typeText = in.ConsumeRandomLengthString(60);

  TedsImage image;
  try {
    image = encodeTedsBridgeImage(spec);
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    const auto extendedRow = findExtendedForceUnitByCode(spec.unit);
    const double perUnit = extendedRow ? extendedRow->newtonsPerUnit : 1.0;
    const auto storedMin = static_cast<float>(spec.minPhysical * perUnit);
    const auto storedMax = static_cast<float>(spec.maxPhysical * perUnit);
    const bool rangeKept = std::isfinite(storedMin) && std::isfinite(storedMax) && storedMin < storedMax;
    if (message == "TEDS 量程上限必须大于下限") {
      if (rangeKept) std::abort();  // a range single precision carries must be accepted
    } else if (message != "TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间" || !rangeKept) {
      std::abort();
    }
    return 0;
  }

  for (std::size_t page = 0; page < 4; ++page) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 32; ++i) sum += image[32 * page + i];
    if (sum % 256 != 0) std::abort();
  }
  if (bitsAt(image, 0, 14) != spec.manufacturerId || bitsAt(image, 14, 15) != spec.modelNumber ||
      bitsAt(image, 34, 6) != spec.versionNumber || bitsAt(image, 40, 24) != spec.serialNumber) {
    std::abort();
  }

  const auto t = decodeTedsBridgeTemplate(image);
  if (!t) std::abort();

  // Which unit the decoder sees depends on whether the UNIT pair survived the 95-character cut.
  const auto extended = findExtendedForceUnitByCode(spec.unit);
  std::string text;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"MFR", cleaned(spec.manufacturerText)},
                                   {"MODEL", cleaned(spec.modelText)},
                                   {"TYPE", cleaned(spec.typeText)},
                                   {"UNIT", extended ? std::string(extended->tag) : std::string()}}) {
    if (value.empty()) continue;
    if (!text.empty()) text.push_back(';');
    text += key + "=" + value;
  }
  const bool textFits = text.size() <= kTedsMaxTextChars;
  double perUnit = 1.0;
  if (extended && (textFits || t->unit == spec.unit)) {
    if (t->unit != spec.unit) std::abort();
  } else if (extended) {
    if (t->unit != kNewtonUnitCode) std::abort();
    perUnit = extended->newtonsPerUnit;  // read back in newtons
  } else if (t->unit != spec.unit) {
    std::abort();
  }
  if (textFits) {
    if (t->userText != text) std::abort();
    if (t->manufacturerText != cleaned(spec.manufacturerText) || t->modelText != cleaned(spec.modelText) ||
        t->typeText != cleaned(spec.typeText)) {
      std::abort();
    }
  } else if (t->userText != text.substr(0, kTedsMaxTextChars).substr(0, t->userText.size())) {
    std::abort();
  }

  // Limits: single precision, plus the rounding of the unit conversion.
  const double rel = kSingleEps + 1e-15;
  const double tiny = 1e-44 * std::max(1.0, 1.0 / (extended ? extended->newtonsPerUnit : 1.0));
  if (!near(t->minPhysical, spec.minPhysical * perUnit, rel, tiny * perUnit) ||
      !near(t->maxPhysical, spec.maxPhysical * perUnit, rel, tiny * perUnit)) {
    std::abort();
  }
  // The rated output is carried as two single-precision electrical limits: its error
  // grows as the range narrows relative to its largest magnitude, and as the stored
  // limits sink into the subnormal floats.
  const double bound = std::max(std::fabs(spec.minPhysical), std::fabs(spec.maxPhysical));
  const double spread = bound / (spec.maxPhysical - spec.minPhysical);
  const double storedBound = bound * (extended ? extended->newtonsPerUnit : 1.0);
  const double precision = std::max(kSingleEps, 1.5e-45 / storedBound);
  if (!near(t->sensitivity, spec.sensitivity, 4 * precision * spread + 1e-15, 1e-41 * spread)) std::abort();

  if (t->bridgeType != spec.bridgeType) std::abort();
  checkScaled(spec.impedance, t->impedance, 262143);
  checkScaled(spec.excitationNominal, t->excitationNominal, 511);
  checkScaled(spec.excitationMin, t->excitationMin, 511);
  checkScaled(spec.excitationMax, t->excitationMax, 511);
  // Response time: code ln(t / 1e-6) / ln 1.3, rounded; 0 when that is not a positive finite number.
  const double rt = spec.responseTime;
  const double topResponse = 1e-6 * std::pow(1.3, 63);
  const double steps = std::log(std::max(rt, 1e-6) / 1e-6) / 0.26236426446749106;
  if (!std::isfinite(steps) || !(steps > 0.0)) {
    if (!near(t->responseTime, 1e-6, 1e-12, 0)) std::abort();
  } else if (rt >= topResponse) {
    if (!near(t->responseTime, topResponse, 1e-12, 0)) std::abort();
  } else if (!(t->responseTime / rt <= 1.141 && rt / t->responseTime <= 1.141)) {  // sqrt(1.3)
    std::abort();
  }

  if (t->calibrationDays != spec.calibrationDays) std::abort();
  if (t->calibrationInitials != expectedInitials(spec.calibrationInitials)) std::abort();
  if (t->calibrationPeriod != std::min<std::uint16_t>(spec.calibrationPeriod, 4095)) std::abort();
  if (t->measurementId != std::min<std::uint16_t>(spec.measurementId, 2047)) std::abort();
  return 0;
}
