// The command-line parser of the SDK's tools: each command declares its options and operands
// in a table; the parser checks the words against it, and the same table gives the usage line
// and the help text. It knows nothing of the SDK, so any tool can use it.
//
// Two levels: `Scanner` reads the words one option or operand at a time under a tool's rules,
// for tools that act on each option in order or judge mistakes themselves; `parse` checks a
// whole command line against a `Syntax` and answers questions about it.
//
// Accepted forms: `--name VALUE`, `--name=VALUE`, `-x VALUE` (an option's value is the next
// word even when it starts with '-', so `--out -` and `--rate -5` reach the command), flags
// `--name` / `-x`, optional values only as `--name=VALUE`, and `--` to end the options.
// `-h` and `--help` are known to every command and win over any mistake in the other words.
// Every mistake is one UsageError with one sentence that names the option as typed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvik::cmdline {

// What follows an option's name.
enum class Takes {
  Nothing,        // a flag: --apply
  Value,          // --rate 4800 or --rate=4800
  OptionalValue,  // --tare or --tare=0.5
};

struct Option {
  std::string_view name;         // long name without the dashes, e.g. "rate"
  char letter = 0;               // short form (-o), or 0 for none
  Takes takes = Takes::Nothing;
  std::string_view valueName;    // placeholder in the help, e.g. "HZ"
  std::string_view help;         // one line
  bool repeatable = false;       // may be given more than once (--port A --port B)
};

struct Operand {
  std::string_view name;         // placeholder in the usage line, e.g. "ACTION"
  std::string_view help;
  bool required = false;
};

// How a tool's command line is read.
struct ScanRules {
  bool attachedValues = true;  // --name=VALUE (otherwise the whole word is the option's name)
  bool endOfOptions = true;    // "--" makes every later word an operand
  bool shortOptions = true;    // -x names an option by its letter (otherwise such a word is an operand)
  // Strict: an unknown option, a missing value or a second use of an option that is not
  // repeatable throws UsageError. Lenient: unknown options and missing values come back as
  // words for the tool to judge, and options may repeat.
  bool strict = true;
};

// One option with its value, or one operand, as typed.
struct Word {
  const Option* option = nullptr;    // null for an operand and (lenient) an unknown option
  std::string spelled;               // an option's name as typed ("-o", "--out"); an operand's text
  std::optional<std::string> value;  // an option's value; none for a flag and (lenient) a missing value
  bool operand = false;
};

// Everything a command's help shows, and what its parser accepts.
struct Syntax {
  std::string_view program;      // "halvik-daq"
  std::string_view command;      // "stream"; empty for a program without commands
  std::string_view summary;      // one line
  std::span<const Option> options;
  std::span<const Operand> operands;
  std::string_view notes;        // paragraphs after the option list; may be empty
};

// A mistake on the command line. The text is one sentence without the program's name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `words` from the first on: each call to next() gives the next option (with its value)
// or operand, in the order typed; none at the end.
class Scanner {
 public:
  Scanner(std::span<const Option> options, std::span<const std::string> words, ScanRules rules = {});
  std::optional<Word> next();

 private:
  std::span<const Option> options_;
  std::span<const std::string> words_;
  ScanRules rules_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::vector<std::pair<const Option*, std::string>> seen_;  // strict: each option once, as first typed
};

class Arguments {
 public:
  bool helpRequested() const { return help_; }
  // Whether the option was given (with or without a value).
  bool has(std::string_view name) const;
  // The option's value; "" for an optional value given as a bare --name; none when absent.
  // For a repeatable option, the first one given.
  std::optional<std::string> text(std::string_view name) const;
  // Every value of a repeatable option in the order given ("" for each flag).
  std::vector<std::string> texts(std::string_view name) const;
  // Parsed values; a malformed value throws UsageError naming the option.
  std::optional<double> number(std::string_view name) const;
  std::optional<std::uint64_t> count(std::string_view name) const;
  // Index into `choices` of the option's value; anything else throws UsageError listing them.
  std::optional<std::size_t> choice(std::string_view name, std::span<const std::string_view> choices) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  friend Arguments parse(const Syntax& syntax, std::span<const std::string> words);
  struct Given {
    const Option* option;
    std::string spelled;  // as typed, e.g. "-o" or "--out", for messages
    std::string value;
  };
  const Given* find(std::string_view name) const;

  const Syntax* syntax_ = nullptr;
  bool help_ = false;
  std::vector<Given> given_;
  std::vector<std::string> operands_;
};

// Checks `words` (the arguments after the command name) against `syntax`. Throws UsageError
// for an unknown option, a missing value, a value given to a flag, an option that is not
// repeatable given twice, an extra operand or a missing required one. With -h/--help among the options it returns at
// once with helpRequested() set.
Arguments parse(const Syntax& syntax, std::span<const std::string> words);

// "halvik-daq stream [options]" (with the operands), without a line end.
std::string usageLine(const Syntax& syntax);
// Usage line, summary, option list (with -h, --help) and notes, ending with a line end.
std::string helpText(const Syntax& syntax);

// Number parsing shared with commands that take numbers in operands: the whole text must be a
// finite decimal number (no locale, no hex, no "inf").
std::optional<double> parseNumber(std::string_view text);
std::optional<std::uint64_t> parseCount(std::string_view text);

}  // namespace halvik::cmdline
