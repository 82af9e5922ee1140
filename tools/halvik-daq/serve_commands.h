// What the live page may ask of the server, one WebSocket text message per request:
//   "<id> <action> <instrument> [<rate in Hz>]"
// id: the page's number for the reply (digits); action: tare, clear-tare, reset-peaks, rate,
// record-start, record-stop or restart; instrument: its index on the page. Everything is
// checked here before it reaches an instrument; the rate is checked again against the
// instrument's own list where the list is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

enum class PageAction { kTare, kClearTare, kResetPeaks, kRate, kRecordStart, kRecordStop, kRestart };

struct PageRequest {
  std::uint64_t id = 0;
  PageAction action = PageAction::kTare;
  std::size_t instrument = 0;
  double rateHz = 0.0;  // kRate only: a positive finite number
};

struct PageRequestError {
  std::uint64_t id = 0;  // 0 when the message had no readable id
  std::string text;
};

// Longest message the page sends; anything longer is refused unread.
inline constexpr std::size_t kPageRequestMaxBytes = 200;

// Reads one message; `instruments` is how many the page shows.
std::variant<PageRequest, PageRequestError> parsePageRequest(std::string_view message, std::size_t instruments);

// The rate of `offered` that `wanted` names (within the library's matching distance), if any.
bool rateOffered(const std::vector<double>& offered, double wanted);

}  // namespace cli
