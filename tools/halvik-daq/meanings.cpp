/*
 * Matches a library failure text against the pattern rows of meanings_table.inc and turns the best
 * match into an English meaning. match splits a pattern into fixed parts and {name} placeholders
 * and checks the text piece by piece. lookUpMeaning keeps the row with the most fixed characters,
 * fills the captured values into that row's meaning, and records an {errno} or {winerror} number.
 * meaningOf then looks that number up in the system error rows to put a short phrase first. A text
 * with no matching row falls back to the status's meaning.
 */
#include "meanings.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace cli {
namespace {

struct MessageRow {
  const char* pattern;   // the text, with {name} where a part varies
  const char* statuses;  // "-1" or "-1, -6"
  const char* meaning;
};
struct StatusRow {
  int status;
  const char* meaning;
};
struct SystemErrorRow {
  SystemErrorKind kind;
  long number;
  const char* name;
  const char* says;  // the short phrase: "no such port"
  const char* meaning;
};

#include "meanings_table.inc"

struct Capture {
  std::string_view name;
  std::string_view value;
};

// Matches `text` against `pattern`: the fixed parts in order, each {name} standing for at least
// one character ({errno} and {winerror}: digits only). Returns the captures, or nothing.
std::optional<std::vector<Capture>> match(std::string_view pattern, std::string_view text, std::size_t& fixedLength) {
  std::vector<std::string_view> fixed;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', start)) {
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    fixed.push_back(pattern.substr(start, open - start));
    names.push_back(pattern.substr(open + 1, close - open - 1));
    start = close + 1;
  }
  fixed.push_back(pattern.substr(start));

  // Worked example: the pattern "port {port} failed: errno {errno}" against "port COM3 failed:
  // errno 2" gives the fixed parts "port ", " failed: errno " and "". The captures are port=COM3
  // and errno=2, and the fixed length is 20.
  if (!text.starts_with(fixed[0])) return std::nullopt;
  std::size_t position = fixed[0].size();
  std::vector<Capture> captures;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view next = fixed[i + 1];
    const bool last = i + 1 == names.size();
    std::size_t at = std::string_view::npos;
    if (last) {
      // The last placeholder takes everything up to the final fixed part, which must end the text.
      if (text.size() >= position + next.size() && text.ends_with(next)) at = text.size() - next.size();
    } else {
      // Searching from one past the current position makes each placeholder capture at least one
      // character. An empty fixed part between two placeholders is never located, so such a
      // pattern never matches.
      at = next.empty() ? std::string_view::npos : text.find(next, position + 1);
    }
    if (at == std::string_view::npos || at <= position) return std::nullopt;
    const std::string_view value = text.substr(position, at - position);
    if (names[i] == "errno" || names[i] == "winerror") {
      for (const char c : value) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
      }
    }
    captures.push_back({names[i], value});
    position = at + next.size();
  }
  // A pattern without placeholders must equal the text exactly, not just start it.
  if (names.empty() && text.size() != fixed[0].size()) return std::nullopt;
  fixedLength = 0;
  for (const std::string_view f : fixed) fixedLength += f.size();
  return captures;
}

const char* statusMeaning(HalvikDaqStatus status) {
  for (const StatusRow& r : kStatusRows) {
    if (r.status == static_cast<int>(status)) return r.meaning;
  }
  return "A status this tool does not know.";
}

}  // namespace

TextMeaning lookUpMeaning(std::string_view text, HalvikDaqStatus status) {
  TextMeaning result;
  const MessageRow* best = nullptr;
  std::vector<Capture> bestCaptures;
  std::size_t bestLength = 0;
  for (const MessageRow& row : kMessageRows) {
    std::size_t length = 0;
    auto captures = match(row.pattern, text, length);
    // The strict > keeps the earlier row when two matches have the same fixed length.
    if (captures && (best == nullptr || length > bestLength)) {
      best = &row;
      bestCaptures = std::move(*captures);
      bestLength = length;
    }
  }
  if (best == nullptr) {
    result.meaning = statusMeaning(status);
    return result;
  }
  result.known = true;
  result.meaning = best->meaning;
  for (const Capture& c : bestCaptures) {
    // The meaning may name the varying parts too: "refused command {opcode}".
    const std::string placeholder = std::string("{").append(c.name) + "}";
    for (std::size_t at = result.meaning.find(placeholder); at != std::string::npos;
         at = result.meaning.find(placeholder, at + c.value.size())) {
      result.meaning.replace(at, placeholder.size(), c.value);
    }
    if (c.name == "errno" || c.name == "winerror") {
      result.systemError = std::strtol(std::string(c.value).c_str(), nullptr, 10);
      result.systemErrorKind = c.name == "errno" ? SystemErrorKind::Posix : SystemErrorKind::Windows;
    }
  }
  return result;
}

std::string meaningOf(std::string_view text, HalvikDaqStatus status) {
  const TextMeaning m = lookUpMeaning(text, status);
  if (!m.systemError) return m.meaning;
  const bool posix = m.systemErrorKind == SystemErrorKind::Posix;
  const std::string number = std::to_string(*m.systemError);
  for (const SystemErrorRow& row : kSystemErrorRows) {
    if (row.kind == m.systemErrorKind && row.number == *m.systemError) {
      return std::string(row.says) + " (" + (posix ? "system error " : "Windows error ") + number + ", " + row.name +
             "). " + m.meaning + " " + row.meaning;
    }
  }
  // A number without a row in the system error table is still shown, just without the short phrase
  // and the name.
  return std::string(posix ? "system error " : "Windows error ") + number + ". " + m.meaning;
}

}  // namespace cli
