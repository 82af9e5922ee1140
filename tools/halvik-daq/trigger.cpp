/*
 * Turns trigger rule text into a TriggerRule, writes a rule back as text, names directions and
 * sets the detector's arming threshold. A private scanner keeps one cursor into the text and
 * matches words and numbers left to right, skipping spaces and tabs before each one.
 * parseTriggerRule checks the parts in a fixed order: operand, operator, level, optional
 * hysteresis, end of text, then the abs() level-versus-hysteresis check. Every refusal is a
 * std::invalid_argument whose message quotes the whole input text. ruleText prints numbers in
 * shortest round-trip form, so parsing its output gives back the same direction, level and
 * hysteresis.
 */
#include "trigger.h"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace cli {
namespace {

// Reads the rule's words left to right; spaces may stand between them, not inside them.
class RuleScanner {
 public:
  explicit RuleScanner(std::string_view text) : text_(text) {}

  // Only a prefix of the rest has to match, so "value" also matches the start of "values"; the
  // next literal or atEnd then refuses it. On a mismatch the cursor has moved past spaces only.
  bool literal(std::string_view word) {
    skipSpaces();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A plain decimal number with an optional exponent ([+-]?(D+.?D*|.D+)([eE][+-]?D+)?); none
  // when there is no such word here. `inRange` is false for one a double cannot hold (too large,
  // or too small to tell from zero).
  std::optional<double> number(bool& inRange) {
    // The cursor moves only when a number is returned. "1." and ".5" are numbers, while ".", "-"
    // and "1e" are not, because they have no mantissa digit or no exponent digit.
    skipSpaces();
    const std::size_t start = at_;
    std::size_t i = at_;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    const std::size_t intDigits = digits(i);
    i += intDigits;
    std::size_t fracDigits = 0;
    if (i < text_.size() && text_[i] == '.') {
      fracDigits = digits(i + 1);
      i += 1 + fracDigits;
    }
    if (intDigits == 0 && fracDigits == 0) return std::nullopt;
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
      const std::size_t expDigits = digits(j);
      if (expDigits == 0) return std::nullopt;
      i = j + expDigits;
    }
    std::string_view word = text_.substr(start, i - start);
    if (word.front() == '+') word.remove_prefix(1);  // from_chars takes no plus sign
    double v = 0.0;
    // std::from_chars reports result_out_of_range for a word like "1e999". The cursor still moves
    // past the word, but the caller throws because inRange is false.
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    at_ = i;
    inRange = ec == std::errc() && ptr == word.data() + word.size();
    return v;
  }

  bool atEnd() {
    skipSpaces();
    return at_ == text_.size();
  }

 private:
  void skipSpaces() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  std::size_t digits(std::size_t from) const {
    std::size_t n = 0;
    while (from + n < text_.size() && text_[from + n] >= '0' && text_[from + n] <= '9') ++n;
    return n;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The message for any text whose words do not form one of the three shapes.
std::invalid_argument shapeError(std::string_view text) {
  return std::invalid_argument("a trigger is value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL, optionally followed by "
                               ",hysteresis=H; got \"" + std::string(text) + "\"");
}

// to_chars with no precision gives the shortest text that reads back as the same double. For
// example, 2.5e3 comes out as "2500".
std::string shortest(double v) {
  char text[32];
  const auto [ptr, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, ptr) : std::string("nan");
}

}  // namespace

TriggerRule parseTriggerRule(std::string_view text) {
  RuleScanner s(text);
  TriggerRule rule;
  // Spaces between the words are allowed, so "abs ( value ) >= 2" takes this branch too. "<="
  // after abs(value) gets its own message instead of the general shape error.
  if (s.literal("abs")) {
    if (!s.literal("(") || !s.literal("value") || !s.literal(")")) throw shapeError(text);
    if (s.literal("<=")) {
      throw std::invalid_argument("abs(value) takes >= only: a trigger when the magnitude reaches the level; got \"" +
                                  std::string(text) + "\"");
    }
    if (!s.literal(">=")) throw shapeError(text);
    rule.direction = TriggerDirection::kMagnitude;
  } else if (s.literal("value")) {
    if (s.literal(">=")) {
      rule.direction = TriggerDirection::kRising;
    } else if (s.literal("<=")) {
      rule.direction = TriggerDirection::kFalling;
    } else {
      throw shapeError(text);
    }
  } else {
    throw shapeError(text);
  }
  bool inRange = true;
  // inRange starts true and is set again by each number() call, so the hysteresis check below sees
  // only its own result.
  const std::optional<double> level = s.number(inRange);
  if (!level) throw shapeError(text);
  if (!inRange) throw std::invalid_argument("the trigger level of \"" + std::string(text) + "\" is out of range");
  rule.level = *level;
  if (s.literal(",")) {
    if (!s.literal("hysteresis") || !s.literal("=")) throw shapeError(text);
    const std::optional<double> h = s.number(inRange);
    if (!h) throw shapeError(text);
    if (!inRange) throw std::invalid_argument("the hysteresis of \"" + std::string(text) + "\" is out of range");
    if (*h < 0) throw std::invalid_argument("the hysteresis must be 0 or more; got \"" + std::string(text) + "\"");
    rule.hysteresis = *h;
  }
  // Text left over after a full rule, such as "value>=1 x", is a shape error.
  if (!s.atEnd()) throw shapeError(text);
  // The magnitude detector arms only when |value| < level - hysteresis. With level 1 and
  // hysteresis 2 the threshold is -1, and with level equal to hysteresis it is 0; neither can ever
  // be undercut.
  if (rule.direction == TriggerDirection::kMagnitude && !(rule.level > rule.hysteresis)) {
    throw std::invalid_argument("abs(value)>=LEVEL needs a LEVEL above the hysteresis, else it never arms; got \"" +
                                std::string(text) + "\"");
  }
  return rule;
}

std::string ruleText(const TriggerRule& rule) {
  std::string text;
  switch (rule.direction) {
    case TriggerDirection::kRising: text = "value>="; break;
    case TriggerDirection::kFalling: text = "value<="; break;
    case TriggerDirection::kMagnitude: text = "abs(value)>="; break;
  }
  text += shortest(rule.level);
  // A zero hysteresis is left out, which matches the rule parsed when no ",hysteresis=" part is
  // given.
  if (rule.hysteresis != 0) text += ",hysteresis=" + shortest(rule.hysteresis);
  return text;
}

const char* directionName(TriggerDirection direction) {
  switch (direction) {
    case TriggerDirection::kRising: return "rising";
    case TriggerDirection::kFalling: return "falling";
    case TriggerDirection::kMagnitude: return "either";
  }
  // Reached only for a TriggerDirection value outside the three listed enumerators.
  return "rising";
}

// Rising with level 500 and hysteresis 5 arms below 495. Falling with level -0.1 and hysteresis
// 0.05 arms above -0.05. Magnitude uses level minus hysteresis on |value|.
TriggerDetector::TriggerDetector(const TriggerRule& rule)
    : falling_(rule.direction == TriggerDirection::kFalling),
      magnitude_(rule.direction == TriggerDirection::kMagnitude),
      level_(rule.level),
      armAt_(falling_ ? rule.level + rule.hysteresis : rule.level - rule.hysteresis) {}

}  // namespace cli
