// The --scaling option's words and the scaling modes they choose.
#pragma once

#include <optional>
#include <string>

#include "halvik_daq.h"

namespace cli {

// "auto", "nameplate", "portable", "raw"; none for anything else.
std::optional<HalvikDaqScalingMode> parseScaling(const std::string& text);

}  // namespace cli
