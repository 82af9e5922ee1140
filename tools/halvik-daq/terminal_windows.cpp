/*
 * Windows build of isTerminal, using the C runtime's _isatty.
 */
#include <io.h>

#include "terminal.h"

namespace cli {

bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

}  // namespace cli
