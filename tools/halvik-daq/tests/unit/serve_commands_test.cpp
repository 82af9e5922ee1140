// The page's requests: what is accepted, and that nothing unchecked gets through.
#include "serve_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

namespace cli {
namespace {

// A request is "<id> <action> <instrument>", plus a rate for "rate". Runs of spaces and a trailing
// space are accepted (case 13). rateHz stays 0 for every action other than rate.
TEST(ServeRequests, WellFormedRequests) {
  const struct {
    std::string_view text;
    PageAction action;
    std::size_t instrument;
    double rate;
  } cases[] = {
      {"1 tare 0", PageAction::kTare, 0, 0},
      {"7 clear-tare 1", PageAction::kClearTare, 1, 0},
      {"8 reset-peaks 1", PageAction::kResetPeaks, 1, 0},
      {"9 rate 1 38400", PageAction::kRate, 1, 38400},
      {"10 rate 0 2.5", PageAction::kRate, 0, 2.5},
      {"11 record-start 0", PageAction::kRecordStart, 0, 0},
      {"12 record-stop 0", PageAction::kRecordStop, 0, 0},
      {"13  restart  1 ", PageAction::kRestart, 1, 0},
  };
  for (const auto& c : cases) {
    // The second argument is how many instruments there are: with 2, only indices 0 and 1 are
    // valid.
    const auto parsed = parsePageRequest(c.text, 2);
    ASSERT_TRUE(std::holds_alternative<PageRequest>(parsed)) << c.text << ": "
                                                             << std::get<PageRequestError>(parsed).text;
    const PageRequest& r = std::get<PageRequest>(parsed);
    EXPECT_EQ(r.action, c.action) << c.text;
    EXPECT_EQ(r.instrument, c.instrument) << c.text;
    // Exact comparison holds here because 2.5 and 38400 are exactly representable as doubles.
    EXPECT_EQ(r.rateHz, c.rate) << c.text;
  }
}

// The id is 0 whenever the leading number cannot be read: it is missing, negative or too large.
// Character and length checks also report id 0 even when "3" leads. Once the id is read, later
// errors keep it. Instrument and rate must be plain decimals: "0x0", "1e3" and "4800Hz" are
// refused.
TEST(ServeRequests, RefusedRequestsSayWhyAndKeepTheirNumberWhenReadable) {
  const struct {
    std::string text;
    std::uint64_t id;
    std::string_view why;
  } cases[] = {
      {"", 0, "empty request"},
      {"tare 0", 0, "request without a number"},
      {"-1 tare 0", 0, "request without a number"},
      {"9007199254740993123 tare 0", 0, "request without a number"},
      {"3 tare", 3, "request needs an action and an instrument"},
      {"3 format-disk 0", 3, "unknown action"},
      {"3 tare 2", 3, "no such instrument"},
      {"3 tare -1", 3, "no such instrument"},
      {"3 tare 0x0", 3, "no such instrument"},
      {"3 tare 0 extra", 3, "too many words"},
      {"3 rate 0", 3, "rate needs one number of hertz"},
      {"3 rate 0 nan", 3, "the rate must be a positive finite number of hertz"},
      {"3 rate 0 inf", 3, "the rate must be a positive finite number of hertz"},
      {"3 rate 0 1e400", 3, "the rate must be a positive finite number of hertz"},
      {"3 rate 0 1e3", 3, "the rate must be a positive finite number of hertz"},
      {"3 rate 0 -4800", 3, "the rate must be a positive finite number of hertz"},
      {"3 rate 0 0", 3, "the rate must be a positive finite number of hertz"},
      {"3 rate 0 4800Hz", 3, "the rate must be a positive finite number of hertz"},
      {"3 tare\t0", 0, "request with characters other than printable ASCII"},
      {"3 tare 0\n", 0, "request with characters other than printable ASCII"},
      {"3 tare \xc3\xa9", 0, "request with characters other than printable ASCII"},
      {"3 tare 0" + std::string(kPageRequestMaxBytes, ' '), 0, "request too long"},
  };
  for (const auto& c : cases) {
    const auto parsed = parsePageRequest(c.text, 2);
    // ASSERT first, so std::get below never throws on a request that was wrongly accepted.
    ASSERT_TRUE(std::holds_alternative<PageRequestError>(parsed)) << c.text;
    EXPECT_EQ(std::get<PageRequestError>(parsed).id, c.id) << c.text;
    EXPECT_EQ(std::get<PageRequestError>(parsed).text, c.why) << c.text;
  }
}

// rateOffered accepts a rate within a small distance of a listed one: 38400.04 matches 38400,
// 38401 does not. NaN never matches, and an empty list offers nothing.
TEST(ServeRequests, RatesOnlyFromTheInstrumentsList) {
  const std::vector<double> offered = {2.5, 4800, 38400};
  EXPECT_TRUE(rateOffered(offered, 4800));
  EXPECT_TRUE(rateOffered(offered, 2.5));
  EXPECT_TRUE(rateOffered(offered, 38400.04));  // the library's matching distance
  EXPECT_FALSE(rateOffered(offered, 9600));
  EXPECT_FALSE(rateOffered(offered, 38401));
  EXPECT_FALSE(rateOffered(offered, std::nan("")));
  EXPECT_FALSE(rateOffered({}, 4800));
}

}  // namespace
}  // namespace cli
