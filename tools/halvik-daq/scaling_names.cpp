/*
 * Maps a --scaling word to a scaling mode by an exact, case-sensitive lookup in a fixed table.
 */
#include "scaling_names.h"

namespace cli {
namespace {

struct ScalingName {
  const char* name;
  HalvikDaqScalingMode mode;
};
constexpr ScalingName kScalingNames[] = {
    {"auto", HALVIK_DAQ_SCALING_AUTO},
    {"nameplate", HALVIK_DAQ_SCALING_NAMEPLATE},
    {"portable", HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION},
    {"raw", HALVIK_DAQ_SCALING_RAW},
};

}  // namespace

std::optional<HalvikDaqScalingMode> parseScaling(const std::string& text) {
  for (const ScalingName& s : kScalingNames) {
    // The first exact match wins, so "Raw" or "raw " finds nothing.
    if (text == s.name) return s.mode;
  }
  return std::nullopt;
}

}  // namespace cli
