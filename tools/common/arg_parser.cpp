/*
 * Parses command-line words against a declared syntax and formats that syntax as usage and help
 * text. `parse` first looks for a help word before any "--", then drives a `Scanner` that turns
 * each word into either an option occurrence or an operand, and finally checks the operand count.
 * The resulting `Arguments` keep the given options in order and convert their text only when
 * asked: an undeclared name throws `std::logic_error`, and text that does not fit throws
 * `UsageError`. `helpText` adds a help option that the syntax does not declare and lines up the
 * help column across options and operands.
 */
#include "arg_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace halvik::cmdline {
namespace {

constexpr Option kHelpOption{"help", 'h', Takes::Nothing, "", "show this help and exit"};

bool isHelpWord(std::string_view word) { return word == "-h" || word == "--help"; }

// Edit distance, for "did you mean" on a mistyped option; names are short.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string unknownOption(std::span<const Option> options, std::string_view spelled, std::string_view name) {
  std::string message = std::string("unknown option ").append(spelled);
  const Option* best = nullptr;
  // A suggestion needs a distance below 3 and no more than half the candidate's length. "rat"
  // against "rate" gives 1 and 2 <= 4, so it is suggested; for a three-letter name only distance 1
  // passes. Ties keep the earlier option because the comparison is strict.
  std::size_t bestDistance = 3;  // suggest only close names
  for (const Option& o : options) {
    const std::size_t d = distance(name, o.name);
    if (d < bestDistance && d * 2 <= o.name.size()) {
      best = &o;
      bestDistance = d;
    }
  }
  if (best != nullptr) message += std::string(" (did you mean --").append(best->name) + "?)";
  return message;
}

std::string leftColumn(const Option& o) {
  // Options without a letter get four spaces, so their "--" lines up with lettered ones such as
  // "-r, --rate".
  std::string left = o.letter != 0 ? std::string("-") + o.letter + ", " : std::string("    ");
  left += "--";
  left += o.name;
  // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about "text" + std::string(...).
  if (o.takes == Takes::Value) left.append(" ").append(o.valueName);
  if (o.takes == Takes::OptionalValue) left.append("[=").append(o.valueName).append("]");
  return left;
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
  double v = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && *first == '+') ++first;  // from_chars takes no plus sign
  const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // Empty text, trailing characters ("12x"), out-of-range values ("1e400") and the inf/nan
  // spellings that `from_chars` accepts are all refused.
  if (text.empty() || ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t v = 0;
  // Unsigned `from_chars` takes no sign, so "-1" and "+1" fail; values above 2^64-1 fail as out of
  // range.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns the first occurrence only; `texts` is the way to see repeats.
const Arguments::Given* Arguments::find(std::string_view name) const {
  // Asking for an option the syntax does not declare is a fault of the tool, not of the user.
  const bool declared = std::any_of(syntax_->options.begin(), syntax_->options.end(),
                                    [&](const Option& o) { return o.name == name; });
  if (!declared) throw std::logic_error(std::string("option --").append(name) + " is not declared");
  for (const Given& g : given_) {
    if (g.option->name == name) return &g;
  }
  return nullptr;
}

bool Arguments::has(std::string_view name) const { return find(name) != nullptr; }

std::optional<std::string> Arguments::text(std::string_view name) const {
  const Given* g = find(name);
  if (g == nullptr) return std::nullopt;
  return g->value;
}

std::vector<std::string> Arguments::texts(std::string_view name) const {
  // Called only for its throw, so an undeclared name fails the same way here as in the
  // single-value accessors.
  find(name);  // checks that the option is declared
  std::vector<std::string> values;
  for (const Given& g : given_) {
    if (g.option->name == name) values.push_back(g.value);
  }
  return values;
}

std::optional<double> Arguments::number(std::string_view name) const {
  const Given* g = find(name);
  if (g == nullptr) return std::nullopt;
  const auto v = parseNumber(g->value);
  if (!v) throw UsageError(g->spelled + " needs a number, got \"" + g->value + "\"");
  return v;
}

std::optional<std::uint64_t> Arguments::count(std::string_view name) const {
  const Given* g = find(name);
  if (g == nullptr) return std::nullopt;
  const auto v = parseCount(g->value);
  if (!v) throw UsageError(g->spelled + " needs a whole number, got \"" + g->value + "\"");
  return v;
}

std::optional<std::size_t> Arguments::choice(std::string_view name, std::span<const std::string_view> choices) const {
  const Given* g = find(name);
  if (g == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i] == g->value) return i;
  }
  std::string list;
  // Joins the choices as "a, b or c"; a single choice is printed alone.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choices[i]);
  }
  throw UsageError(g->spelled + " takes " + list + ", got \"" + g->value + "\"");
}

Scanner::Scanner(std::span<const Option> options, std::span<const std::string> words, ScanRules rules)
    : options_(options), words_(words), rules_(rules) {}

// After a "--" end marker, every later word is an operand. With short options, a lone "-" is an
// operand. A short word must be exactly one letter, so "-r5" or "-ab" are looked up as unknown
// names.
std::optional<Word> Scanner::next() {
  while (at_ < words_.size()) {
    const std::string& word = words_[at_++];
    const bool optionLike = rules_.shortOptions ? word.starts_with("-") && word != "-" : word.starts_with("--");
    if (ended_ || !optionLike) return Word{nullptr, word, std::nullopt, true};
    if (rules_.endOfOptions && word == "--") {
      ended_ = true;
      continue;
    }
    const bool isLong = word.starts_with("--");
    const std::size_t equals = isLong && rules_.attachedValues ? word.find('=') : std::string::npos;
    Word out{nullptr, word.substr(0, equals), std::nullopt, false};
    const std::string_view name = std::string_view(out.spelled).substr(isLong ? 2 : 1);
    // No break: if two options match, the last one wins.
    for (const Option& o : options_) {
      if (isLong ? o.name == name : (name.size() == 1 && o.letter == name[0])) out.option = &o;
    }
    if (out.option == nullptr) {
      if (!rules_.strict) return out;
      // For short options an empty name is passed, and its distance to any name equals that name's
      // length, which never meets the half-length rule, so no suggestion is given.
      throw UsageError(unknownOption(options_, out.spelled, isLong ? name : std::string_view()));
    }
    if (rules_.strict) {
      // Only the first sighting of each option is recorded, so "-r" and then "--rate" reports both
      // spellings as one option given twice; repeatable options skip this check.
      for (const auto& [option, spelled] : seen_) {
        if (option != out.option || option->repeatable) continue;
        throw UsageError(spelled == out.spelled ? out.spelled + " is given more than once"
                                                : spelled + " and " + out.spelled + " are the same option, given twice");
      }
      seen_.emplace_back(out.option, out.spelled);
    }
    const bool attached = equals != std::string::npos;
    if (attached) out.value = word.substr(equals + 1);
    switch (out.option->takes) {
      case Takes::Nothing:
        if (attached) throw UsageError(out.spelled + " takes no value");
        break;
      case Takes::Value:
        if (attached) break;
        // The next word is taken as the value even if it looks like an option, so "--rate -5"
        // gives "-5".
        if (at_ < words_.size()) {
          out.value = words_[at_++];
        } else if (rules_.strict) {
          throw UsageError(out.spelled + " needs a value (" + std::string(out.option->valueName) + ")");
        }
        break;
      // An optional value is only ever attached with "="; the next word stays a separate word.
      case Takes::OptionalValue:
        break;
    }
    return out;
  }
  return std::nullopt;
}

Arguments parse(const Syntax& syntax, std::span<const std::string> words) {
  Arguments args;
  args.syntax_ = &syntax;
  // The help pre-scan stops at "--", so a later "--help" is an operand. Returning early skips
  // every other check, so help works even with bad options present.
  for (const std::string& w : words) {
    if (w == "--") break;
    if (isHelpWord(w)) {
      args.help_ = true;
      return args;
    }
  }

  Scanner scanner(syntax.options, words);
  while (std::optional<Word> word = scanner.next()) {
    if (word->operand) {
      args.operands_.push_back(std::move(word->spelled));
    } else {
      // A flag, or an optional value given without "=", is stored as empty text.
      args.given_.push_back({word->option, std::move(word->spelled), word->value.value_or("")});
    }
  }

  if (args.operands_.size() > syntax.operands.size()) {
    // Names the first surplus word; for example, with two declared operands and three given, the
    // third one is reported.
    throw UsageError("unexpected argument \"" + args.operands_[syntax.operands.size()] + "\"");
  }
  for (std::size_t i = args.operands_.size(); i < syntax.operands.size(); ++i) {
    if (syntax.operands[i].required) throw UsageError(std::string("missing ").append(syntax.operands[i].name));
  }
  return args;
}

std::string usageLine(const Syntax& syntax) {
  std::string line = std::string(syntax.program);
  if (!syntax.command.empty()) line.append(" ").append(syntax.command);
  for (const Operand& o : syntax.operands) {
    if (o.required) {
      line.append(" ").append(o.name);
    } else {
      line.append(" [").append(o.name).append("]");
    }
  }
  if (!syntax.options.empty()) line += " [options]";
  return line;
}

std::string helpText(const Syntax& syntax) {
  std::string text = "Usage: ";
  text.append(usageLine(syntax)).append("\n\n");
  if (!syntax.summary.empty()) {
    const char first = syntax.summary[0];
    // Capitalises only an ASCII lowercase first letter and ends the summary with a full stop.
    text += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    text.append(syntax.summary.substr(1)).append(".\n");
  }

  constexpr std::size_t kMaxLeft = 30;
  std::vector<const Option*> all;
  for (const Option& o : syntax.options) all.push_back(&o);
  // The help option is always listed last, although `parse` handles help words itself.
  all.push_back(&kHelpOption);
  // Help texts line up after the longest left column that fits; longer ones wrap.
  std::size_t width = 0;
  for (const Option* o : all) {
    if (leftColumn(*o).size() <= kMaxLeft) width = std::max(width, leftColumn(*o).size());
  }
  for (const Operand& o : syntax.operands) {
    if (o.name.size() + 4 <= kMaxLeft) width = std::max(width, o.name.size() + 4);
  }
  const auto row = [&](std::string_view left, std::string_view help) {
    text.append("  ").append(left);
    // A left part wider than the column puts its help on the next line, indented to the column.
    // For example, with width 20 and a 24-character option, the help starts on a new line after 24
    // spaces (2 + 20 + 2).
    if (left.size() > width) {
      text.append("\n  ").append(width + 2, ' ');
    } else {
      text.append(width - left.size() + 2, ' ');
    }
    text.append(help).append("\n");
  };

  if (!syntax.operands.empty()) {
    text += "\nArguments:\n";
    for (const Operand& o : syntax.operands) row(std::string("    ").append(o.name), o.help);
  }
  text += "\nOptions:\n";
  for (const Option* o : all) row(leftColumn(*o), o->help);
  if (!syntax.notes.empty()) {
    text.append("\n").append(syntax.notes);
    // Adds a final newline only when the notes lack one.
    if (!syntax.notes.ends_with('\n')) text += "\n";
  }
  return text;
}

}  // namespace halvik::cmdline
