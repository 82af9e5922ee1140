// Whether a standard stream is an interactive terminal (progress output only goes there).
#pragma once

#include <cstdio>

namespace cli {

bool isTerminal(std::FILE* stream);

}  // namespace cli
