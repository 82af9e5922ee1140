// English meanings of the library's failure texts, taken from the tables of docs/messages.md
// when the tool is built, for the line the tool prints under each failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvik_daq.h"

namespace cli {

enum class SystemErrorKind { Posix, Windows };

struct TextMeaning {
  bool known = false;           // the text has a row in the table
  std::string meaning;          // the row's meaning, or the status's when the text has no row
  std::optional<long> systemError;  // the number a serial-port text carries
  SystemErrorKind systemErrorKind = SystemErrorKind::Posix;
};

// Looks the text up: the row whose fixed parts match it (the most specific one when several
// do), with the numbers its placeholders stand for.
TextMeaning lookUpMeaning(std::string_view text, HalvikDaqStatus status);

// The line the tool prints: the system error's short phrase first when the text carries one
// ("no such port (system error 2, ENOENT). ..."), then the meaning.
std::string meaningOf(std::string_view text, HalvikDaqStatus status);

}  // namespace cli
