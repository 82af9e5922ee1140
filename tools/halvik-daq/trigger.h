// Level triggers on the scaled value: the rule a user writes (`value>=500,hysteresis=5`) and the
// detector that finds, sample by sample, where it fires. Pure: no session, no clock, no file, so
// that the same table of cases checks this code and the Python package's twin of it.
//
// The rule: the trigger sample is the first valid sample at or past the level after the last
// valid sample outside the band between the level and the level minus the hysteresis was on the
// other side, beyond that band. After a trigger the detector waits again for the value to go back
// beyond the band before the next one, so noise of less than the hysteresis around the level
// fires once. Invalid samples (alarm or not-finite flag, or a value that is not finite) neither
// arm nor fire.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvik_daq.h"

namespace cli {

enum class TriggerDirection {
  kRising,     // value>=LEVEL: armed below LEVEL - H
  kFalling,    // value<=LEVEL: armed above LEVEL + H
  kMagnitude,  // abs(value)>=LEVEL: armed while |value| < LEVEL - H; either way
};

struct TriggerRule {
  TriggerDirection direction = TriggerDirection::kRising;
  double level = 0.0;
  double hysteresis = 0.0;
};

// Reads `value>=LEVEL`, `value<=LEVEL` or `abs(value)>=LEVEL`, each with an optional
// `,hysteresis=H` (H >= 0); spaces between the parts are allowed. Numbers are plain decimals
// with an optional exponent. Throws std::invalid_argument with one sentence on anything else,
// and for an abs() level not above its hysteresis (it could never arm).
TriggerRule parseTriggerRule(std::string_view text);

// The rule written back in the form parseTriggerRule reads, numbers in full precision.
std::string ruleText(const TriggerRule& rule);

// "rising", "falling" or "either" (abs(value): a crossing of the level in either direction).
const char* directionName(TriggerDirection direction);

class TriggerDetector {
 public:
  explicit TriggerDetector(const TriggerRule& rule);

  // Takes the next sample; true when it is a trigger sample.
  bool step(double value, std::uint32_t flags) {
    if ((flags & kInvalidFlags) != 0 || !std::isfinite(value)) return false;
    const double v = magnitude_ && value < 0 ? -value : value;
    const bool past = falling_ ? v <= level_ : v >= level_;
    if (past) {
      const bool fire = armed_;
      armed_ = false;
      return fire;
    }
    if (falling_ ? v > armAt_ : v < armAt_) armed_ = true;
    return false;
  }

  bool armed() const { return armed_; }

 private:
  static constexpr std::uint32_t kInvalidFlags = HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE;
  bool falling_;
  bool magnitude_;
  double level_;
  double armAt_;  // beyond this, on the other side of the level, the detector arms
  bool armed_ = false;
};

}  // namespace cli
