// The trigger rules against the table of cases the Python package's tests read too.
#include "trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvik_daq.h"

namespace cli {
namespace {

// One sample as written in the table. A leading '!' on the word sets only the alarm flag.
struct TableSample {
  double value;
  std::uint32_t flags;
};

// One table line in the form "rule | samples | triggers | what". The line field is the file's own
// line number, so the trace points at it.
struct TableCase {
  int line = 0;
  std::string rule;
  // Groups of samples split by "/" words. triggersOf runs one detector across all groups without
  // resetting it, so indices count from the first sample of the first group.
  std::vector<std::vector<TableSample>> reads;
  // An empty vector means the rule is accepted and never fires; nullopt means parsing must throw.
  std::optional<std::vector<std::uint64_t>> triggers;  // none: the rule is refused
  std::string what;
};

// Removes spaces and tabs at both ends; a line of only blanks gives "".
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Splits at '|' and trims each field. getline yields no empty field after a trailing '|', so
// "a|b|" gives two fields.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '|')) out.push_back(trimmed(field));
  return out;
}

// The path comes from the HALVIK_TRIGGER_CASES macro. Blank lines and '#' lines are skipped but
// still counted, so c.line matches the file. For example, samples "1 6 / !7" become groups {1, 6}
// and {7 with alarm}.
std::vector<TableCase> readTable() {
  std::ifstream in(HALVIK_TRIGGER_CASES);
  if (!in) throw std::runtime_error("cannot read " HALVIK_TRIGGER_CASES);
  std::vector<TableCase> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
    const std::vector<std::string> f = fields(line);
    if (f.size() != 4) throw std::runtime_error("line " + std::to_string(number) + ": not 4 fields");
    TableCase c;
    c.line = number;
    c.rule = f[0];
    c.what = f[3];
    c.reads.emplace_back();
    std::istringstream samples(f[1]);
    for (std::string word; samples >> word;) {
      if (word == "/") {
        c.reads.emplace_back();
        continue;
      }
      TableSample s{0.0, 0};
      if (word[0] == '!') {
        s.flags = HALVIK_DAQ_FLAG_ALARM;
        word.erase(0, 1);
      }
      // "nan" is accepted by name. Any other word goes through std::stod, which throws on text
      // that is not a number.
      s.value = word == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::stod(word);
      c.reads.back().push_back(s);
    }
    // "-" adds no index, so a triggers field of "-" gives an accepted rule with no expected
    // triggers.
    if (f[2] != "error") {
      c.triggers.emplace();
      std::istringstream indices(f[2]);
      for (std::string word; indices >> word;) {
        if (word != "-") c.triggers->push_back(std::stoull(word));
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// A fresh detector for each case, so no armed state carries over from earlier cases.
std::vector<std::uint64_t> triggersOf(const TriggerRule& rule, const TableCase& c) {
  TriggerDetector detector(rule);
  std::vector<std::uint64_t> found;
  std::uint64_t index = 0;
  for (const auto& read : c.reads) {
    for (const TableSample& s : read) {
      if (detector.step(s.value, s.flags)) found.push_back(index);
      ++index;
    }
  }
  return found;
}

TEST(TriggerRules, FireWhereTheSharedTableSays) {
  const std::vector<TableCase> cases = readTable();
  // These make the test fail if every case was of one kind.
  bool accepted = false, refused = false;
  for (const TableCase& c : cases) {
    SCOPED_TRACE("trigger_cases.txt line " + std::to_string(c.line) + ": \"" + c.rule + "\": " + c.what);
    if (!c.triggers) {
      refused = true;
      EXPECT_THROW(parseTriggerRule(c.rule), std::invalid_argument);
      continue;
    }
    accepted = true;
    const TriggerRule rule = parseTriggerRule(c.rule);
    EXPECT_EQ(triggersOf(rule, c), *c.triggers);
    // Written back, the rule reads as the same rule.
    const TriggerRule again = parseTriggerRule(ruleText(rule));
    EXPECT_EQ(again.direction, rule.direction);
    EXPECT_EQ(again.level, rule.level);
    EXPECT_EQ(again.hysteresis, rule.hysteresis);
  }
  // The table was read: it holds rules of both kinds.
  EXPECT_TRUE(accepted && refused);
}

TEST(TriggerRules, RefusalsSayWhatIsWrong) {
  const struct {
    const char* rule;
    const char* says;
  } cases[] = {
      {"value>1", "a trigger is value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL"},
      {"abs(value)<=1", "abs(value) takes >= only"},
      {"value>=1,hysteresis=-1", "the hysteresis must be 0 or more"},
      {"abs(value)>=1,hysteresis=2", "needs a LEVEL above the hysteresis"},
      {"value>=1e999", "is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    try {
      parseTriggerRule(c.rule);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.rule), std::string::npos) << e.what();
    }
  }
}

TEST(TriggerRules, TextAndDirectionNames) {
  EXPECT_EQ(ruleText(parseTriggerRule("value >= 500")), "value>=500");
  EXPECT_EQ(ruleText(parseTriggerRule("value<=-0.1,hysteresis=0.05")), "value<=-0.1,hysteresis=0.05");
  EXPECT_EQ(ruleText(parseTriggerRule("abs(value)>=2.5e3,hysteresis=10")), "abs(value)>=2500,hysteresis=10");
  EXPECT_STREQ(directionName(parseTriggerRule("value>=1").direction), "rising");
  EXPECT_STREQ(directionName(parseTriggerRule("value<=1").direction), "falling");
  EXPECT_STREQ(directionName(parseTriggerRule("abs(value)>=1").direction), "either");
}

}  // namespace
}  // namespace cli
