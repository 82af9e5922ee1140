#include "terminal.h"

// The one platform difference of the tool: the name of the terminal test.
#if defined(_WIN32)
#include <io.h>
namespace cli {
bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }
}  // namespace cli
#else
#include <unistd.h>
namespace cli {
bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }
}  // namespace cli
#endif
