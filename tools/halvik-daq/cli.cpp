/*
 * Prints the tool's failure lines to stderr and returns the exit status that goes with each.
 * statusName turns a status into its enumerator's name. reportFailure reads the library's last
 * error text at once and hands it to reportFailureText, which adds the status, its code and an
 * English meaning. usageFailure points the user at the command's help and returns kExitUsage.
 * toolFailure covers the tool's own failures and returns kExitFailure.
 */
#include "cli.h"

#include <cstdio>
#include <string>

#include "meanings.h"

namespace cli {

const char* statusName(HalvikDaqStatus status) {
  // No default: a status added to the header without a name here fails the build (-Wswitch).
  switch (status) {
    case HALVIK_DAQ_OK: return "HALVIK_DAQ_OK";
    case HALVIK_DAQ_ERROR_INVALID_ARGUMENT: return "HALVIK_DAQ_ERROR_INVALID_ARGUMENT";
    case HALVIK_DAQ_ERROR_NOT_FOUND: return "HALVIK_DAQ_ERROR_NOT_FOUND";
    case HALVIK_DAQ_ERROR_IO: return "HALVIK_DAQ_ERROR_IO";
    case HALVIK_DAQ_ERROR_TIMEOUT: return "HALVIK_DAQ_ERROR_TIMEOUT";
    case HALVIK_DAQ_ERROR_BUSY: return "HALVIK_DAQ_ERROR_BUSY";
    case HALVIK_DAQ_ERROR_INVALID_STATE: return "HALVIK_DAQ_ERROR_INVALID_STATE";
    case HALVIK_DAQ_ERROR_UNSUPPORTED: return "HALVIK_DAQ_ERROR_UNSUPPORTED";
    case HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL: return "HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL";
    case HALVIK_DAQ_ERROR_UNKNOWN: return "HALVIK_DAQ_ERROR_UNKNOWN";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to the status type.
  return "unknown status";
}

int reportFailure(std::string_view command, std::string_view action, HalvikDaqStatus status) {
  // Read the text first: nothing else may call into the library before it is copied.
  return reportFailureText(command, action, status, halvik_daq_last_error());
}

int reportFailureText(std::string_view command, std::string_view action, HalvikDaqStatus status,
                      const std::string& text) {
  const std::string meaning = meaningOf(text, status);
  // The string_views may lack a terminating null, so each goes through %.*s with its length cast
  // to int. An empty library text prints as "(no text)".
  std::fprintf(stderr, "%.*s %.*s: %.*s failed (%s, %d): %s\n  meaning: %s\n", static_cast<int>(kProgram.size()),
               kProgram.data(), static_cast<int>(command.size()), command.data(), static_cast<int>(action.size()),
               action.data(), statusName(status), static_cast<int>(status), text.empty() ? "(no text)" : text.c_str(),
               meaning.c_str());
  return kExitFailure;
}

int usageFailure(std::string_view command, std::string_view message) {
  // An empty command is for a mistake before any command was chosen. For "record" the line reads
  // "halvik-daq record: <message> (see 'halvik-daq record --help')".
  const std::string name = command.empty() ? std::string(kProgram) : std::string(kProgram) + " " + std::string(command);
  std::fprintf(stderr, "%s: %.*s (see '%s --help')\n", name.c_str(), static_cast<int>(message.size()),
               message.data(), name.c_str());
  return kExitUsage;
}

int toolFailure(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(kProgram.size()), kProgram.data(),
               static_cast<int>(command.size()), command.data(), static_cast<int>(message.size()), message.data());
  return kExitFailure;
}

}  // namespace cli
