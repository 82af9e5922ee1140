/*
 * POSIX build of isTerminal, using isatty on the stream's descriptor.
 */
#include <unistd.h>

#include "terminal.h"

namespace cli {

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

}  // namespace cli
