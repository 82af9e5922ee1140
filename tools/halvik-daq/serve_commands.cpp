/*
 * Turns one page message into a PageRequest or a PageRequestError. It checks, in order, the
 * length, the characters, the id, the action, the instrument index and the word count, then the
 * rate. Errors found before a valid id carry id 0; later ones echo the id so the page can match
 * the reply to its request.
 */
#include "serve_commands.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>

#include "instrument.h"

namespace cli {
namespace {

struct ActionName {
  std::string_view name;
  PageAction action;
  bool takesRate;
};

constexpr ActionName kActions[] = {
    {"tare", PageAction::kTare, false},
    {"clear-tare", PageAction::kClearTare, false},
    {"reset-peaks", PageAction::kResetPeaks, false},
    {"rate", PageAction::kRate, true},
    {"record-start", PageAction::kRecordStart, false},
    {"record-stop", PageAction::kRecordStop, false},
    {"restart", PageAction::kRestart, false},
};

// Splits on spaces only, collapsing runs of them; tabs never arrive because parsePageRequest
// refuses control characters first.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', i), text.size());
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::optional<std::uint64_t> unsignedNumber(std::string_view word) {
  std::uint64_t v = 0;
  if (word.empty() || word.size() > 15) return std::nullopt;  // up to 2^53: a JavaScript number
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // Trailing non-digits stop ptr short, so "12a" is refused.
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return v;
}

std::optional<double> finiteNumber(std::string_view word) {
  double v = 0;
  if (word.empty() || word.size() > 32) return std::nullopt;
  // The fixed format reads no exponent, so "1e3" stops at 'e' and is refused; infinities and NaN
  // fail isfinite.
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != word.data() + word.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::variant<PageRequest, PageRequestError> parsePageRequest(std::string_view message, std::size_t instruments) {
  if (message.size() > kPageRequestMaxBytes) return PageRequestError{0, "request too long"};
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      return PageRequestError{0, "request with characters other than printable ASCII"};
    }
  }
  const std::vector<std::string_view> w = words(message);
  if (w.empty()) return PageRequestError{0, "empty request"};
  const std::optional<std::uint64_t> id = unsignedNumber(w[0]);
  if (!id) return PageRequestError{0, "request without a number"};
  if (w.size() < 3) return PageRequestError{*id, "request needs an action and an instrument"};

  const ActionName* found = nullptr;
  for (const ActionName& a : kActions) {
    if (a.name == w[1]) found = &a;
  }
  if (found == nullptr) return PageRequestError{*id, "unknown action"};
  const std::optional<std::uint64_t> index = unsignedNumber(w[2]);
  // With zero instruments every index is refused.
  if (!index || *index >= instruments) return PageRequestError{*id, "no such instrument"};
  if (w.size() != (found->takesRate ? 4u : 3u)) {
    return PageRequestError{*id, found->takesRate ? "rate needs one number of hertz" : "too many words"};
  }

  // "7 rate 1 100" becomes id 7, kRate, instrument 1, rateHz 100.
  PageRequest r{*id, found->action, static_cast<std::size_t>(*index), 0.0};
  if (found->takesRate) {
    const std::optional<double> hz = finiteNumber(w[3]);
    // Written as !(x > 0), this rejects zero and negative rates.
    if (!hz || !(*hz > 0)) return PageRequestError{*id, "the rate must be a positive finite number of hertz"};
    r.rateHz = *hz;
  }
  return r;
}

bool rateOffered(const std::vector<double>& offered, double wanted) {
  // Non-finite rates are refused before matchingRate is asked.
  return std::isfinite(wanted) && matchingRate(offered, wanted).has_value();
}

}  // namespace cli
