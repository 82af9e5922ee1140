// The tools' command-line parser: accepted forms, one UsageError per mistake, help text, and
// the scanner under the rules of the tools that judge their own mistakes.
#include "arg_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvik::cmdline {
namespace {

// Covers each Takes kind, one option with a short letter, and one name too long for the help
// column, so the help text must wrap it onto its own line.
constexpr Option kOptions[] = {
    {"rate", 0, Takes::Value, "HZ", "sample rate"},
    {"out", 'o', Takes::Value, "FILE", "output"},
    {"tare", 0, Takes::OptionalValue, "SECONDS", "zero the reading"},
    {"apply", 0, Takes::Nothing, "", "apply it"},
    {"a-very-long-option-name", 0, Takes::Value, "VALUE", "wraps to the next line"},
};
// A single optional operand: no words or one is accepted, and a second operand is the "unexpected
// argument" case below.
constexpr Operand kOperands[] = {{"ACTION", "what to do", false}};
constexpr Syntax kSyntax{"tool", "cmd", "do the thing", kOptions, kOperands, "Notes here."};

// The vector lives for the whole call, so the span that parse receives stays valid while parse
// runs.
Arguments parseWords(std::vector<std::string> words) { return parse(kSyntax, words); }

// One accepted command line: text() expected for rate, out and tare (none means absent, "" a bare
// --tare), whether --apply was given, and the operands in order.
struct Accepted {
  std::vector<std::string> words;
  std::optional<std::string> rate, out, tare;
  bool apply;
  std::vector<std::string> operands;
};

TEST(ArgParser, AcceptedForms) {
  // Rows worth noting: a lone "-" is an operand, "--" turns the later "--apply" into an operand,
  // and only the first '=' of "--out=a=b" ends the name.
  const Accepted cases[] = {
      {{}, {}, {}, {}, false, {}},
      {{"--rate", "4800"}, "4800", {}, {}, false, {}},
      {{"--rate=4800"}, "4800", {}, {}, false, {}},
      {{"--rate", "-5"}, "-5", {}, {}, false, {}},  // a value may start with '-'
      {{"-o", "-"}, {}, "-", {}, false, {}},
      {{"--out=a=b"}, {}, "a=b", {}, false, {}},  // only the first '=' separates
      {{"--tare"}, {}, {}, "", false, {}},
      {{"--tare=0.5", "--apply"}, {}, {}, "0.5", true, {}},
      {{"set", "--apply"}, {}, {}, {}, true, {"set"}},
      {{"--", "--apply"}, {}, {}, {}, false, {"--apply"}},
      {{"-"}, {}, {}, {}, false, {"-"}},
  };
  for (const Accepted& c : cases) {
    const Arguments a = parseWords(c.words);
    // Printing the words with each expectation tells which row of the table failed.
    const std::string label = ::testing::PrintToString(c.words);
    EXPECT_FALSE(a.helpRequested()) << label;
    EXPECT_EQ(a.text("rate"), c.rate) << label;
    EXPECT_EQ(a.text("out"), c.out) << label;
    EXPECT_EQ(a.text("tare"), c.tare) << label;
    EXPECT_EQ(a.has("apply"), c.apply) << label;
    EXPECT_EQ(a.operands(), c.operands) << label;
  }
}

TEST(ArgParser, EachMistakeIsOneSentenceNamingTheOptionAsTyped) {
  // The exact message is checked: "--rat" gets a suggestion while "--colour" gets none, and the
  // duplicate-option case names both spellings as typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--rat", "1"}, "unknown option --rat (did you mean --rate?)"},
      {{"--colour"}, "unknown option --colour"},
      {{"-x"}, "unknown option -x"},
      {{"--rate"}, "--rate needs a value (HZ)"},
      {{"-o"}, "-o needs a value (FILE)"},
      {{"--apply=yes"}, "--apply takes no value"},
      {{"--rate", "1", "--rate=2"}, "--rate is given more than once"},
      {{"--out", "a", "-o", "b"}, "--out and -o are the same option, given twice"},
      {{"set", "more"}, "unexpected argument \"more\""},
  };
  for (const auto& [words, message] : cases) {
    // Only UsageError is caught; a parse that returns is reported, and any other exception escapes
    // and fails the test.
    try {
      parseWords(words);
      ADD_FAILURE() << ::testing::PrintToString(words) << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), message) << ::testing::PrintToString(words);
    }
  }
}

TEST(ArgParser, HelpWinsOverMistakesButNotAfterTheEndOfOptions) {
  // "--bogus" is unknown and would throw on its own, yet a later -h still wins; "x" is just the
  // text value of --rate at parse time.
  EXPECT_TRUE(parseWords({"--bogus", "-h"}).helpRequested());
  EXPECT_TRUE(parseWords({"--rate", "x", "--help"}).helpRequested());
  // After "--", "-h" is ordinary text and becomes an operand instead of asking for help.
  EXPECT_EQ(parseWords({"--", "-h"}).operands(), std::vector<std::string>{"-h"});
}

TEST(ArgParser, ARepeatableOptionKeepsEveryValueInOrder) {
  static constexpr Option options[] = {
      {"port", 0, Takes::Value, "NAME", "an instrument", true},
      {"simulator", 0, Takes::Nothing, "", "a simulator", true},
      {"out", 0, Takes::Value, "FILE", "output"},
  };
  constexpr Syntax syntax{"tool", "record", "record", options, {}, ""};
  // Both spellings of a repeatable value option, --port a and --port=b, land in the same list, in
  // the order typed.
  const std::vector<std::string> words = {"--port", "a", "--simulator", "--port=b", "--simulator", "--out", "f"};
  const Arguments a = parse(syntax, words);
  EXPECT_EQ(a.texts("port"), (std::vector<std::string>{"a", "b"}));
  // A repeated flag keeps one entry per use, each "".
  EXPECT_EQ(a.texts("simulator"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(a.text("port"), "a");
  // texts() also serves an option that is not repeatable, as a one-element list.
  EXPECT_EQ(a.texts("out"), (std::vector<std::string>{"f"}));
  // An absent option gives an empty list, not a list holding "".
  EXPECT_TRUE(parse(syntax, std::vector<std::string>{}).texts("port").empty());
  // The others still refuse a second one.
  const std::vector<std::string> twice = {"--out", "f", "--out", "g"};
  // Declaring repeatable options does not loosen the rule for the others.
  try {
    parse(syntax, twice);
    ADD_FAILURE() << "no error for --out given twice";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--out is given more than once");
  }
}

TEST(ArgParser, RequiredOperandIsMissing) {
  static constexpr Operand required[] = {{"FILE", "the file", true}};
  constexpr Syntax syntax{"tool", "cmd", "s", {}, required, ""};
  // Only the error type is checked here, not its text.
  EXPECT_THROW(parse(syntax, std::vector<std::string>{}), UsageError);
  EXPECT_EQ(parse(syntax, std::vector<std::string>{"x"}).operands().at(0), "x");
}

TEST(ArgParser, TypedValues) {
  struct Case {
    std::string text;
    std::optional<double> number;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"4800", 4800.0, 4800}, {"+2.5", 2.5, {}}, {"1e3", 1000.0, {}}, {"-4800", -4800.0, {}},
      {"0", 0.0, 0},          {"abc", {}, {}},   {"", {}, {}},        {"inf", {}, {}},
      {"nan", {}, {}},        {"0x10", {}, {}},  {"5 ", {}, {}},      {"18446744073709551616", 1.8446744073709552e19, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNumber(c.text), c.number) << c.text;
    EXPECT_EQ(parseCount(c.text), c.count) << c.text;
  }
  // "abc" passes parse because the value is checked only when number() asks for it.
  const Arguments a = parseWords({"--rate", "abc", "--out", "x"});
  try {
    (void)a.number("rate");
    ADD_FAILURE() << "a malformed number was accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--rate needs a number, got \"abc\"");
  }
  constexpr std::string_view choices[] = {"x", "y", "z"};
  // The result is an index into choices, here 0 for "x".
  EXPECT_EQ(a.choice("out", choices), 0u);
  try {
    (void)parseWords({"--out", "w"}).choice("out", choices);
    ADD_FAILURE() << "a value outside the choices was accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--out takes x, y or z, got \"w\"");
  }
  // Asking for an option the syntax does not declare is the tool's fault, not the user's.
  EXPECT_THROW((void)a.has("rates"), std::logic_error);
}

// A word as the scanner gives it, written "--name=value", "--name" (no value), "?--word"
// (unknown option) or "word" (operand), so that a case reads as one line.
std::string shown(const Word& w) {
  // For an unknown option spelled holds the whole word as typed, so "--rate=5" under rules without
  // attached values shows as "?--rate=5".
  if (w.operand) return w.spelled;
  if (w.option == nullptr) return "?" + w.spelled;
  // A known option is always shown by its long name, so "-o x" reads "--out=x".
  return w.value ? std::string("--").append(w.option->name) + "=" + *w.value : std::string("--").append(w.option->name);
}

std::vector<std::string> scanned(const ScanRules& rules, std::vector<std::string> words) {
  // Scans with kOptions; a strict error thrown by next() escapes to the test.
  Scanner scanner(kOptions, words, rules);
  std::vector<std::string> out;
  while (std::optional<Word> w = scanner.next()) out.push_back(shown(*w));
  return out;
}

// Lenient rules: the tool sees unknown options and missing values where they are, in order.
TEST(ArgScanner, LenientRulesHandEveryWordToTheTool) {
  // Both sets of rules turn off attached values and "--"; they differ only in whether "-x" words
  // name options.
  constexpr ScanRules emu{.attachedValues = false, .endOfOptions = false, .shortOptions = true, .strict = false};
  constexpr ScanRules maint{.attachedValues = false, .endOfOptions = false, .shortOptions = false, .strict = false};
  struct Case {
    ScanRules rules;
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {emu, {"--rate", "1", "--rate", "2"}, {"--rate=1", "--rate=2"}},  // repeats allowed, in order
      {emu, {"--rate=5"}, {"?--rate=5"}},                               // no attached values
      {emu, {"--", "--apply"}, {"?--", "--apply"}},                     // "--" is just a word
      {emu, {"-o", "x", "-x", "-"}, {"--out=x", "?-x", "-"}},
      {emu, {"--bogus", "v", "--rate"}, {"?--bogus", "v", "--rate"}},   // an unknown option takes no value
      {emu, {"--out", "--rate", "1"}, {"--out=--rate", "1"}},           // a value is the next word, whatever it is
      {maint, {"-o", "x", "-5"}, {"-o", "x", "-5"}},                    // single-dash words are operands
      {maint, {"a", "--apply", "b", "--tare=1"}, {"a", "--apply", "b", "?--tare=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanned(c.rules, c.words), c.expected) << ::testing::PrintToString(c.words);
}

TEST(ArgScanner, StrictRulesStopAtTheFirstMistakeInOrder) {
  // The repeat is found before the missing value of the same word.
  const std::vector<std::string> words = {"--rate", "1", "--rate"};
  // Default ScanRules, so strict.
  Scanner scanner(kOptions, words);
  // Before throwing, the scanner has already handed out the first use of --rate.
  EXPECT_EQ(shown(*scanner.next()), "--rate=1");
  try {
    // The third word both repeats --rate and lacks a value; the repeat is reported.
    scanner.next();
    ADD_FAILURE() << "a second --rate was accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--rate is given more than once");
  }
}

TEST(ArgParser, HelpTextComesFromTheSyntax) {
  // The optional operand is shown in brackets, ahead of "[options]".
  EXPECT_EQ(usageLine(kSyntax), "tool cmd [ACTION] [options]");
  // Here the summary comes out capitalised with a full stop, the help column starts at 24
  // characters (the indent, "--tare[=SECONDS]" and two spaces), the long option's help moves to
  // the next line at that column, and -h, --help comes last.
  EXPECT_EQ(helpText(kSyntax),
            "Usage: tool cmd [ACTION] [options]\n"
            "\n"
            "Do the thing.\n"
            "\n"
            "Arguments:\n"
            "      ACTION            what to do\n"
            "\n"
            "Options:\n"
            "      --rate HZ         sample rate\n"
            "  -o, --out FILE        output\n"
            "      --tare[=SECONDS]  zero the reading\n"
            "      --apply           apply it\n"
            "      --a-very-long-option-name VALUE\n"
            "                        wraps to the next line\n"
            "  -h, --help            show this help and exit\n"
            "\n"
            "Notes here.\n");
}

}  // namespace
}  // namespace halvik::cmdline
