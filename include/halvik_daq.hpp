/*
 * halvik_daq.hpp - C++ wrapper of the HALVIK VX3600 data-acquisition SDK.
 *
 * Header-only, over the C interface of halvik_daq.h: link the same library
 * (libhalvik_daq.so / halvik_daq.dll), nothing else. C++17 or later.
 *
 *   halvik::daq::Device dev = halvik::daq::Device::open_simulator();
 *   dev.start();
 *   std::vector<halvik::daq::Sample> samples = dev.read(4800, std::chrono::seconds(2));
 *
 * - Every failing call throws halvik::daq::Error (a std::runtime_error) with
 *   the library's status and its own text; meaning() gives the English
 *   meaning of that text from the SDK's docs/messages.md (the header
 *   halvik_daq_messages.hpp, generated from that page, holds it).
 * - Device is move-only and closes the session when destroyed.
 * - Device::on_samples runs a callback every N samples on a thread that the
 *   Device owns (see there).
 * - Threads: a Device may be used from several threads as the C interface
 *   allows (halvik_daq.h, "General rules"), except that close(), the
 *   destructor and assignments must not run at the same time as another call
 *   on the same Device. To end a read that blocks on another thread, call
 *   stop(); destroy the Device once that read has returned.
 */
#ifndef HALVIK_DAQ_HPP
#define HALVIK_DAQ_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#if defined(__has_include)
#  if __has_include(<span>) && __cplusplus >= 202002L
#    include <span>
#  endif
#endif

#include "halvik_daq.h"
#include "halvik_daq_messages.hpp"

namespace halvik {
namespace daq {

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

using Sample = HalvikDaqSample;              // time_s, value, raw, flags (HALVIK_DAQ_FLAG_*)
using Stats = HalvikDaqStats;                // acquisition counters
using SensorConfig = HalvikDaqSensorConfig;  // sensor nameplate
using Status = HalvikDaqStatus;

// Flag bits of Sample::flags.
inline constexpr std::uint32_t kFlagAlarm = HALVIK_DAQ_FLAG_ALARM;
inline constexpr std::uint32_t kFlagGap = HALVIK_DAQ_FLAG_DISCONTINUITY;
inline constexpr std::uint32_t kFlagSimulated = HALVIK_DAQ_FLAG_SIMULATED;
inline constexpr std::uint32_t kFlagOutOfRange = HALVIK_DAQ_FLAG_OUT_OF_RANGE;
inline constexpr std::uint32_t kFlagNotFinite = HALVIK_DAQ_FLAG_NOT_FINITE;

enum class ScalingMode : std::int32_t {
  automatic = HALVIK_DAQ_SCALING_AUTO,  // portable calibration, else nameplate, else raw
  nameplate = HALVIK_DAQ_SCALING_NAMEPLATE,
  portable_calibration = HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION,
  raw = HALVIK_DAQ_SCALING_RAW,
};

// One instrument found on USB.
struct DeviceEntry {
  std::string port;        // "COM3", "/dev/ttyACM0"
  std::string usb_serial;  // empty when unknown
};

// Identity and state of an open session (HalvikDaqDeviceInfo with texts as strings).
struct DeviceInfo {
  std::string resource;  // port name, or "simulator://vx3600"
  std::string model;
  std::string vendor;
  std::string serial;
  std::string unit;  // unit of the sample values
  int firmware_major = 0;
  int firmware_minor = 0;
  int firmware_patch = 0;
  bool simulated = false;
  bool streaming = false;  // acquisition runs without failure
  bool teds_present = false;
  bool portable_calibration_stored = false;
  bool excitation_preheat_supported = false;
  bool excitation_preheat_enabled = false;
  ScalingMode active_scaling = ScalingMode::raw;  // never automatic
  std::uint16_t gain = 0;
  double sample_rate_hz = 0.0;
  double tare_offset = 0.0;
};

// Summary of a sensor's IEEE 1451.4 TEDS (HalvikDaqTedsInfo with texts as strings).
struct TedsInfo {
  bool valid = false;
  std::uint8_t result = 0;  // 0 success; HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED without TEDS support
  std::uint8_t template_id = 0;
  std::uint8_t unit_code = 0;
  std::uint8_t bridge_type = HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE;
  std::uint16_t manufacturer_id = 0;
  std::uint16_t model_number = 0;
  std::uint32_t serial_number = 0;
  double range = 0.0;
  double sensitivity = 0.0;  // mV/V
  double impedance = 0.0;
  double excitation_nominal = 0.0;
  std::string unit_symbol;
  std::string calibration_date;  // "YYYY-MM-DD"
  std::string manufacturer;
  std::string model;
};

// The four fields of a run of samples as parallel arrays.
struct SampleArrays {
  std::vector<double> time_s;
  std::vector<double> value;
  std::vector<std::int32_t> raw;
  std::vector<std::uint32_t> flags;
  std::size_t size() const noexcept { return value.size(); }
};

/* ------------------------------------------------------------------------ */
/* Meanings of the library's texts (from docs/messages.md)                   */
/* ------------------------------------------------------------------------ */

namespace detail {

// The page's tables: for each text (with {name} where a part varies) its meaning; the
// meaning of each status; and what a system error number in a serial-port text says.
struct MessageRow {
  std::string text;
  std::string meaning;
  std::size_t fixed_length = 0;  // characters outside the placeholders: more is more specific
};
struct SystemErrorRow {
  std::string name;     // "ENOENT"
  std::string says;     // "no such port"
  std::string meaning;  // the longer explanation
};
struct MessageTable {
  std::vector<MessageRow> rows;
  std::map<int, std::string> statuses;
  std::map<std::pair<bool, long>, SystemErrorRow> system_errors;  // key: (windows?, number)
};

inline std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A cell's text without its backticks.
inline std::string plain(std::string_view cell) {
  std::string out;
  for (const char c : trim(cell)) {
    if (c != '`') out.push_back(c);
  }
  return std::string(trim(out));
}

inline bool parse_long(std::string_view text, long& out) {
  const std::string s(trim(text));
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// The next placeholder of a row's text at or after `from`: a name in braces, without braces
// inside; {npos, npos} when there is none.
inline std::pair<std::size_t, std::size_t> next_placeholder(std::string_view text, std::size_t from) {
  for (std::size_t open = text.find('{', from); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find_first_of("{}", open + 1);
    if (close != std::string_view::npos && text[close] == '}' && close > open + 1) return {open, close};
  }
  return {std::string_view::npos, std::string_view::npos};
}

// Characters (UTF-8 code points) of a row's text outside its placeholders.
inline std::size_t fixed_length_of(std::string_view text) {
  std::size_t n = 0;
  std::size_t from = 0;
  const auto count = [&n](std::string_view part) {
    for (const char c : part) n += (static_cast<unsigned char>(c) & 0xC0u) == 0x80u ? 0 : 1;
  };
  for (auto [open, close] = next_placeholder(text, 0); open != std::string_view::npos;
       std::tie(open, close) = next_placeholder(text, from)) {
    count(text.substr(from, open - from));
    from = close + 1;
  }
  count(text.substr(from));
  return n;
}

// Reads the tables of the page. A table's kind is the first cell of its header row:
// "Text", "Status", "系统错误" (Linux system errors) or "Windows 错误".
inline MessageTable parse_messages(std::string_view page) {
  MessageTable table;
  enum class Kind { none, text, status, posix, windows, other };
  Kind kind = Kind::none;
  std::size_t start = 0;
  while (start <= page.size()) {
    std::size_t end = page.find('\n', start);
    if (end == std::string_view::npos) end = page.size();
    const std::string_view line = page.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() != '|') {
      kind = Kind::none;
      continue;
    }
    const std::string_view t = trim(line);
    if (t.find_first_not_of("|- ") == std::string_view::npos) continue;  // the separator row
    std::string_view inner = t;
    while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
    std::vector<std::string_view> cells;
    for (std::size_t from = 0;;) {
      const std::size_t bar = inner.find('|', from);
      cells.push_back(trim(inner.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    if (kind == Kind::none) {
      const std::string_view first = cells[0];
      kind = first == "Text" ? Kind::text
             : first == "Status" ? Kind::status
             : first == "系统错误" ? Kind::posix
             : first == "Windows 错误" ? Kind::windows
                                       : Kind::other;
      continue;
    }
    long number = 0;
    if (kind == Kind::text && cells.size() == 3) {
      std::string text = plain(cells[0]);
      const std::size_t fixed = fixed_length_of(text);
      table.rows.push_back(MessageRow{std::move(text), plain(cells[2]), fixed});
    } else if (kind == Kind::status && cells.size() >= 3 && parse_long(cells[0], number)) {
      table.statuses[static_cast<int>(number)] = plain(cells[2]);
    } else if ((kind == Kind::posix || kind == Kind::windows) && cells.size() == 4 && parse_long(cells[0], number)) {
      table.system_errors[{kind == Kind::windows, number}] =
          SystemErrorRow{plain(cells[1]), plain(cells[2]), plain(cells[3])};
    }
  }
  return table;
}

inline const MessageTable& message_table() {
  static const MessageTable table = parse_messages(
      std::string_view(reinterpret_cast<const char*>(kMessagesPage), sizeof kMessagesPage));
  return table;
}

struct Capture {
  std::string name;
  std::string value;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches `text` from `at` against `pattern` from `p`, the whole of both: fixed parts
// literally, {errno} and {winerror} as digits (longest first), any other {name} as at
// least one character (shortest first, the whole rest when it ends the pattern).
inline bool match_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t at,
                       std::vector<Capture>& captures) {
  const auto [open, close] = next_placeholder(pattern, p);
  if (open == std::string_view::npos) {
    return text.substr(at) == pattern.substr(p);
  }
  const std::string_view fixed = pattern.substr(p, open - p);
  if (text.substr(at, fixed.size()) != fixed) return false;
  at += fixed.size();
  const std::string_view name = pattern.substr(open + 1, close - open - 1);
  const std::size_t rest = close + 1;
  if (at >= text.size()) return false;
  if (name == "errno" || name == "winerror") {
    std::size_t digits = 0;
    while (at + digits < text.size() && is_digit(text[at + digits])) ++digits;
    for (std::size_t n = digits; n >= 1; --n) {
      captures.push_back({std::string(name), std::string(text.substr(at, n))});
      if (match_from(pattern, rest, text, at + n, captures)) return true;
      captures.pop_back();
    }
    return false;
  }
  if (rest == pattern.size()) {
    captures.push_back({std::string(name), std::string(text.substr(at))});
    return true;
  }
  for (std::size_t n = 1; at + n <= text.size(); ++n) {
    captures.push_back({std::string(name), std::string(text.substr(at, n))});
    if (match_from(pattern, rest, text, at + n, captures)) return true;
    captures.pop_back();
  }
  return false;
}

}  // namespace detail

namespace detail {

// meaning_of with the given table.
inline std::string describe(const MessageTable& table, std::string_view text, Status status) {
  const MessageRow* best = nullptr;
  std::vector<Capture> best_captures;
  for (const MessageRow& row : table.rows) {
    if (best != nullptr && row.fixed_length <= best->fixed_length) continue;
    std::vector<Capture> captures;
    if (match_from(row.text, 0, text, 0, captures)) {
      best = &row;
      best_captures = std::move(captures);
    }
  }
  if (best == nullptr) {
    const auto found = table.statuses.find(static_cast<int>(status));
    return found == table.statuses.end() ? std::string() : found->second;
  }
  std::string meaning = best->meaning;
  for (const Capture& c : best_captures) {
    const std::string placeholder = "{" + c.name + "}";
    for (std::size_t at = meaning.find(placeholder); at != std::string::npos;
         at = meaning.find(placeholder, at + c.value.size())) {
      meaning.replace(at, placeholder.size(), c.value);
    }
  }
  for (const Capture& c : best_captures) {
    if (c.name != "errno" && c.name != "winerror") continue;
    const bool windows = c.name == "winerror";
    const std::string label = windows ? "Windows error " : "system error ";
    const long number = std::strtol(c.value.c_str(), nullptr, 10);
    const auto known = table.system_errors.find({windows, number});
    if (known == table.system_errors.end()) return label + c.value + ". " + meaning;
    return known->second.says + " (" + label + c.value + ", " + known->second.name + "). " + meaning + " " +
           known->second.meaning;
  }
  return meaning;
}

}  // namespace detail

// The English meaning of a text the library returned with `status`, as docs/messages.md
// gives it: the meaning of the most specific row that matches the text, with the varying
// parts filled in and, for a serial-port text, what its system error number says first
// ("no such port (system error 2, ENOENT). ..."); the status's meaning when no row matches;
// empty when neither is known.
inline std::string meaning_of(std::string_view text, Status status) {
  return detail::describe(detail::message_table(), text, status);
}

// Name of a status: "HALVIK_DAQ_ERROR_BUSY"; "" for a value the header does not define.
inline const char* status_name(Status status) noexcept {
  switch (status) {
    case HALVIK_DAQ_OK: return "HALVIK_DAQ_OK";
    case HALVIK_DAQ_ERROR_INVALID_ARGUMENT: return "HALVIK_DAQ_ERROR_INVALID_ARGUMENT";
    case HALVIK_DAQ_ERROR_NOT_FOUND: return "HALVIK_DAQ_ERROR_NOT_FOUND";
    case HALVIK_DAQ_ERROR_IO: return "HALVIK_DAQ_ERROR_IO";
    case HALVIK_DAQ_ERROR_TIMEOUT: return "HALVIK_DAQ_ERROR_TIMEOUT";
    case HALVIK_DAQ_ERROR_BUSY: return "HALVIK_DAQ_ERROR_BUSY";
    case HALVIK_DAQ_ERROR_INVALID_STATE: return "HALVIK_DAQ_ERROR_INVALID_STATE";
    case HALVIK_DAQ_ERROR_UNSUPPORTED: return "HALVIK_DAQ_ERROR_UNSUPPORTED";
    case HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL: return "HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL";
    case HALVIK_DAQ_ERROR_UNKNOWN: return "HALVIK_DAQ_ERROR_UNKNOWN";
  }
  return "";
}

/* ------------------------------------------------------------------------ */
/* Errors                                                                    */
/* ------------------------------------------------------------------------ */

// A failure of the library: its status and its own text (what(), UTF-8; Chinese for the
// instrument's messages). Texts of this wrapper's own refusals are English.
class Error : public std::runtime_error {
 public:
  Error(Status status, const std::string& text) : std::runtime_error(text), status_(status) {}

  Status status() const noexcept { return status_; }
  // The library's text, as halvik_daq_last_error() gave it.
  std::string message() const { return what(); }
  // Its English meaning from docs/messages.md (see meaning_of).
  std::string meaning() const { return meaning_of(what(), status_); }

 private:
  Status status_;
};

namespace detail {

// Throws Error with the calling thread's last-error text unless `status` is success.
inline void check(Status status) {
  if (status != HALVIK_DAQ_OK) throw Error(status, halvik_daq_last_error());
}

template <std::size_t N>
std::string text_of(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

inline std::uint32_t clamp_count(std::size_t n) noexcept {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

inline std::uint32_t clamp_timeout(std::chrono::milliseconds timeout) noexcept {
  const auto ms = timeout.count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::chrono::milliseconds::rep>(ms, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Library                                                                   */
/* ------------------------------------------------------------------------ */

inline std::string sdk_version() { return halvik_daq_sdk_version(); }
inline std::uint32_t abi_version() noexcept { return halvik_daq_abi_version(); }
// Symbol of a unit code of the units catalogue: 4 -> "N"; "" for a code without a unit.
inline std::string unit_symbol(std::uint8_t unit_code) { return halvik_daq_unit_symbol(unit_code); }

// The converter's table of nominal rates in hertz (a session's own: Device::supported_rates).
inline std::vector<double> converter_rates() {
  std::vector<double> rates(HALVIK_DAQ_SUPPORTED_RATE_COUNT);
  std::uint32_t count = 0;
  detail::check(halvik_daq_supported_rates(rates.data(), detail::clamp_count(rates.size()), &count));
  rates.resize(std::min<std::size_t>(count, rates.size()));
  return rates;
}

// The instruments attached to USB, in the order the system lists them.
inline std::vector<DeviceEntry> list_devices() {
  std::vector<HalvikDaqDeviceEntry> entries;
  std::uint32_t count = 0;
  detail::check(halvik_daq_discover(nullptr, 0, &count));
  // An instrument plugged in between the two calls makes the list longer: ask again.
  while (count > entries.size()) {
    entries.resize(count);
    detail::check(halvik_daq_discover(entries.data(), detail::clamp_count(entries.size()), &count));
  }
  std::vector<DeviceEntry> out;
  for (std::size_t i = 0; i < std::min<std::size_t>(count, entries.size()); ++i) {
    out.push_back(DeviceEntry{detail::text_of(entries[i].port), detail::text_of(entries[i].usb_serial)});
  }
  return out;
}

/* ------------------------------------------------------------------------ */
/* Events                                                                    */
/* ------------------------------------------------------------------------ */

// A sample of the stream carried HALVIK_DAQ_FLAG_DISCONTINUITY: samples were lost just
// before it.
struct Gap {
  std::uint64_t index = 0;            // samples of this stream read before the flagged one
  double time_s = 0.0;                // the flagged sample's time
  std::optional<std::uint64_t> lost;  // how many, when the session's dropped count grew
};

enum class EndReason {
  stopped,         // stop() or close()
  failed,          // a read failed; the failure handler was called first
  callback_error,  // a handler threw; the exception is kept (Device::callback_error)
};

struct End {
  EndReason reason = EndReason::stopped;
  // Samples read for the batch that was never handed over: fewer than N, except after a
  // handler threw (then up to N).
  std::vector<Sample> unfinished;
};

using SamplesCallback = std::function<void(const std::vector<Sample>& batch)>;

// Optional handlers of a stream started with Device::on_samples; all run on its thread.
struct StreamHandlers {
  std::function<void(const Gap&)> on_gap;        // before the batch that holds the sample
  std::function<void(const Error&)> on_failure;  // a read failed (instrument gone, ...)
  std::function<void(const End&)> on_end;        // once, last
};

namespace detail {

// Wait of one read on the events thread: a stop wakes the read at once anyway; this bounds
// how long a stop requested from inside a callback takes to be seen.
inline constexpr std::uint32_t kEventReadTimeoutMs = 100;

// What a Device shares with its events thread; outlives the Device when the thread does.
struct Shared {
  HalvikDaqHandle handle = nullptr;  // set by open; cleared by close
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;                 // guards the members below
  std::thread worker;               // the events thread, until joined or detached
  std::thread::id worker_id;        // its id while it runs
  bool worker_running = false;      // from on_samples until the thread ends
  std::exception_ptr callback_error;  // first exception a handler threw in the last stream
  bool rethrow_pending = false;       // callback_error not yet thrown from a call

  ~Shared() {
    // Only the thread itself can still be running here, after it dropped its reference.
    if (worker.joinable()) worker.detach();
  }

  bool on_worker() const { return worker_running && std::this_thread::get_id() == worker_id; }
};

// Body of the events thread. Only the handle, the flags and the handlers are used; after a
// handler returns with stop_requested set, no library call is made.
inline void run_events(std::shared_ptr<Shared> s, HalvikDaqHandle handle, std::size_t every,
                       SamplesCallback on_batch, StreamHandlers handlers, std::uint64_t dropped) {
  std::vector<Sample> batch(every);
  std::size_t pending = 0;   // samples in batch[0, pending) not yet handed over
  std::uint64_t taken = 0;   // samples read by this stream
  EndReason reason = EndReason::stopped;

  const auto keep_error = [&](std::exception_ptr error) {
    bool stop_now = false;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!s->callback_error) s->callback_error = error;
      s->rethrow_pending = true;
      stop_now = !s->stop_requested.exchange(true);
    }
    // Stop acquisition unless a stop or close already did (after a close the handle is gone).
    if (stop_now) halvik_daq_stop(handle);
  };
  // Runs a handler; false when it threw (then the stream ends).
  const auto call = [&](auto&& handler, const auto& argument) {
    try {
      handler(argument);
      return true;
    } catch (...) {
      reason = EndReason::callback_error;
      keep_error(std::current_exception());
      return false;
    }
  };

  bool running = true;
  while (running && !s->stop_requested.load()) {
    std::uint32_t n = 0;
    const Status status = halvik_daq_read(handle, batch.data() + pending, clamp_count(every - pending), &n,
                                          kEventReadTimeoutMs);
    if (status != HALVIK_DAQ_OK) {
      if (s->stop_requested.load()) break;  // the read ended because of a stop
      reason = EndReason::failed;
      const Error failure(status, halvik_daq_last_error());
      if (handlers.on_failure) call(handlers.on_failure, failure);
      if (reason == EndReason::callback_error) reason = EndReason::failed;
      break;
    }
    if (n == 0) continue;

    // Gaps: the dropped count is read once, before any handler of this read can stop or close.
    std::vector<Gap> gaps;
    for (std::size_t i = pending; i < pending + n; ++i) {
      if ((batch[i].flags & HALVIK_DAQ_FLAG_DISCONTINUITY) == 0) continue;
      Gap gap;
      gap.index = taken + (i - pending);
      gap.time_s = batch[i].time_s;
      if (gaps.empty()) {
        HalvikDaqStats stats{};
        if (halvik_daq_get_stats(handle, &stats) == HALVIK_DAQ_OK && stats.samples_dropped > dropped) {
          gap.lost = stats.samples_dropped - dropped;
          dropped = stats.samples_dropped;
        }
      }
      gaps.push_back(gap);
    }
    pending += n;
    taken += n;
    for (const Gap& gap : gaps) {
      if (s->stop_requested.load() || !handlers.on_gap) break;
      if (!call(handlers.on_gap, gap)) running = false;
    }
    // A batch completed by this read is handed over even when a stop came meanwhile, so that
    // the end event holds fewer than `every` samples; not after a handler threw.
    if (running && pending == every) {
      if (!call(on_batch, batch)) running = false;
      pending = 0;
    }
  }

  End end;
  end.reason = reason;
  end.unfinished.assign(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(pending));
  if (handlers.on_end) {
    try {
      handlers.on_end(end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!s->callback_error) s->callback_error = std::current_exception();
      s->rethrow_pending = true;
    }
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  s->worker_running = false;
}

}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Device                                                                    */
/* ------------------------------------------------------------------------ */

// One session: an instrument or the built-in simulator. Move-only; closes when destroyed.
// A moved-from Device has no session: its calls throw Error with status
// HALVIK_DAQ_ERROR_INVALID_ARGUMENT ("Invalid or null HalvikDaqHandle").
class Device {
 public:
  // Opens an instrument by port name ("COM3", "/dev/ttyACM0") or USB serial; empty: the
  // first instrument found (HALVIK_DAQ_ERROR_NOT_FOUND when there is none).
  static Device open(std::string_view port_or_serial = {}) {
    const std::string port(port_or_serial);
    HalvikDaqHandle handle = nullptr;
    detail::check(halvik_daq_open(port.empty() ? nullptr : port.c_str(), &handle));
    return Device(handle);
  }

  // Opens a session on the built-in simulated instrument.
  static Device open_simulator() {
    HalvikDaqHandle handle = nullptr;
    detail::check(halvik_daq_open_simulator(&handle));
    return Device(handle);
  }

  Device(Device&& other) noexcept = default;
  Device& operator=(Device&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { close(); }

  bool is_open() const noexcept { return native_handle() != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  // The C handle, for calls of halvik_daq.h that this class does not wrap; owned by the Device.
  HalvikDaqHandle native_handle() const noexcept { return s_ ? s_->handle : nullptr; }

  // Ends the session: stops the events thread and acquisition and frees the session. Safe
  // from inside an events handler (the thread then ends after the handler returns). Never
  // throws; a callback error not yet thrown is dropped.
  void close() noexcept {
    if (!s_) return;
    const std::shared_ptr<detail::Shared> s = std::move(s_);
    std::thread worker;
    HalvikDaqHandle handle = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->stop_requested = true;
      if (s->worker.joinable()) {
        if (s->on_worker()) {
          s->worker.detach();  // closing from a handler: the thread cannot join itself
        } else {
          worker = std::move(s->worker);
        }
      }
      handle = s->handle;
      s->handle = nullptr;
    }
    if (worker.joinable()) {
      halvik_daq_stop(handle);  // wakes the thread's read; close must not run beside it
      worker.join();
    }
    halvik_daq_close(handle);
  }

  /* Configuration ---------------------------------------------------------- */

  double sample_rate() const {
    rethrow_callback_error();
    double rate = 0.0;
    detail::check(halvik_daq_get_sample_rate(native_handle(), &rate));
    return rate;
  }
  // One of supported_rates(), within 0.05 Hz; refused while acquisition runs.
  void set_sample_rate(double rate_hz) {
    rethrow_callback_error();
    detail::check(halvik_daq_set_sample_rate(native_handle(), rate_hz));
  }
  std::vector<double> supported_rates() const {
    rethrow_callback_error();
    std::uint32_t count = 0;
    detail::check(halvik_daq_get_supported_rates(native_handle(), nullptr, 0, &count));
    std::vector<double> rates(count);
    if (count > 0) {
      detail::check(halvik_daq_get_supported_rates(native_handle(), rates.data(), count, &count));
    }
    rates.resize(std::min<std::size_t>(count, rates.size()));
    return rates;
  }

  SensorConfig sensor() const {
    rethrow_callback_error();
    SensorConfig config{};
    detail::check(halvik_daq_get_sensor(native_handle(), &config));
    return config;
  }
  void set_sensor(const SensorConfig& config) {
    rethrow_callback_error();
    detail::check(halvik_daq_set_sensor(native_handle(), &config));
  }

  // The scaling in force (never automatic).
  ScalingMode scaling_mode() const {
    rethrow_callback_error();
    HalvikDaqScalingMode mode = HALVIK_DAQ_SCALING_AUTO;
    detail::check(halvik_daq_get_scaling_mode(native_handle(), &mode));
    return static_cast<ScalingMode>(mode);
  }
  void set_scaling_mode(ScalingMode mode) {
    rethrow_callback_error();
    detail::check(halvik_daq_set_scaling_mode(native_handle(), static_cast<HalvikDaqScalingMode>(mode)));
  }

  bool excitation_preheat() const {
    rethrow_callback_error();
    std::int32_t enabled = 0;
    detail::check(halvik_daq_get_excitation_preheat(native_handle(), &enabled));
    return enabled != 0;
  }
  void set_excitation_preheat(bool enabled) {
    rethrow_callback_error();
    detail::check(halvik_daq_set_excitation_preheat(native_handle(), enabled ? 1 : 0));
  }

  DeviceInfo info() const {
    rethrow_callback_error();
    HalvikDaqDeviceInfo raw{};
    detail::check(halvik_daq_get_info(native_handle(), &raw));
    DeviceInfo info;
    info.resource = detail::text_of(raw.resource);
    info.model = detail::text_of(raw.model);
    info.vendor = detail::text_of(raw.vendor);
    info.serial = detail::text_of(raw.serial);
    info.unit = detail::text_of(raw.unit);
    info.firmware_major = raw.firmware_major;
    info.firmware_minor = raw.firmware_minor;
    info.firmware_patch = raw.firmware_patch;
    info.simulated = raw.simulated != 0;
    info.streaming = raw.streaming != 0;
    info.teds_present = raw.teds_present != 0;
    info.portable_calibration_stored = raw.portable_calibration_stored != 0;
    info.excitation_preheat_supported = raw.excitation_preheat_supported != 0;
    info.excitation_preheat_enabled = raw.excitation_preheat_enabled != 0;
    info.active_scaling = static_cast<ScalingMode>(raw.active_scaling);
    info.gain = raw.gain;
    info.sample_rate_hz = raw.sample_rate_hz;
    info.tare_offset = raw.tare_offset;
    return info;
  }

  Stats stats() const {
    rethrow_callback_error();
    Stats stats{};
    detail::check(halvik_daq_get_stats(native_handle(), &stats));
    return stats;
  }

  /* TEDS ------------------------------------------------------------------- */

  // Refused while acquisition runs. A missing TEDS is reported in the record (valid false).
  TedsInfo read_teds() {
    rethrow_callback_error();
    HalvikDaqTedsInfo raw{};
    detail::check(halvik_daq_read_teds(native_handle(), &raw));
    TedsInfo teds;
    teds.valid = raw.valid != 0;
    teds.result = raw.result;
    teds.template_id = raw.template_id;
    teds.unit_code = raw.unit_code;
    teds.bridge_type = raw.bridge_type;
    teds.manufacturer_id = raw.manufacturer_id;
    teds.model_number = raw.model_number;
    teds.serial_number = raw.serial_number;
    teds.range = raw.range;
    teds.sensitivity = raw.sensitivity;
    teds.impedance = raw.impedance;
    teds.excitation_nominal = raw.excitation_nominal;
    teds.unit_symbol = detail::text_of(raw.unit_symbol);
    teds.calibration_date = detail::text_of(raw.calibration_date);
    teds.manufacturer = detail::text_of(raw.manufacturer);
    teds.model = detail::text_of(raw.model);
    return teds;
  }
  // Uses the TEDS nameplate for this session and switches to nameplate scaling.
  void apply_teds() {
    rethrow_callback_error();
    detail::check(halvik_daq_apply_teds(native_handle()));
  }

  /* Acquisition ------------------------------------------------------------ */

  void start() {
    rethrow_callback_error();
    detail::check(halvik_daq_start(native_handle()));
  }

  // Stops acquisition and the events thread (joined, unless called from one of its
  // handlers). Buffered samples stay readable. Then throws a callback error not yet thrown.
  void stop() {
    if (!s_) detail::check(halvik_daq_stop(nullptr));
    const std::shared_ptr<detail::Shared> s = s_;
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->stop_requested = true;
      if (s->worker.joinable() && !s->on_worker()) worker = std::move(s->worker);
    }
    const Status status = halvik_daq_stop(s->handle);
    const std::string text = status == HALVIK_DAQ_OK ? std::string() : halvik_daq_last_error();
    if (worker.joinable()) worker.join();
    if (status != HALVIK_DAQ_OK) throw Error(status, text);
    rethrow_callback_error();
  }

  /* Reading ---------------------------------------------------------------- */

  // Moves up to `count` of the oldest buffered samples into `out`, waiting up to `timeout`
  // for the first one; returns how many (0 when the wait ran out). Each sample is read once.
  std::size_t read(Sample* out, std::size_t count, std::chrono::milliseconds timeout) {
    refuse_while_streaming();
    std::uint32_t n = 0;
    detail::check(halvik_daq_read(native_handle(), out, detail::clamp_count(count), &n, detail::clamp_timeout(timeout)));
    return n;
  }
#if defined(__cpp_lib_span)
  std::size_t read(std::span<Sample> out, std::chrono::milliseconds timeout) {
    return read(out.data(), out.size(), timeout);
  }
#endif
  // As above, into a new vector of the samples read.
  std::vector<Sample> read(std::size_t max_samples, std::chrono::milliseconds timeout) {
    std::vector<Sample> out(max_samples);
    out.resize(read(out.data(), out.size(), timeout));
    return out;
  }

  // As read, scattering the fields into parallel arrays of `count` elements; a null array is
  // not written (the samples are consumed all the same).
  std::size_t read_arrays(double* time_s, double* value, std::int32_t* raw, std::uint32_t* flags, std::size_t count,
                          std::chrono::milliseconds timeout) {
    refuse_while_streaming();
    std::uint32_t n = 0;
    detail::check(halvik_daq_read_arrays(native_handle(), time_s, value, raw, flags, detail::clamp_count(count), &n,
                                         detail::clamp_timeout(timeout)));
    return n;
  }
  SampleArrays read_arrays(std::size_t max_samples, std::chrono::milliseconds timeout) {
    SampleArrays out;
    out.time_s.resize(max_samples);
    out.value.resize(max_samples);
    out.raw.resize(max_samples);
    out.flags.resize(max_samples);
    const std::size_t n =
        read_arrays(out.time_s.data(), out.value.data(), out.raw.data(), out.flags.data(), max_samples, timeout);
    out.time_s.resize(n);
    out.value.resize(n);
    out.raw.resize(n);
    out.flags.resize(n);
    return out;
  }

  // The newest sample; older buffered ones are discarded. Error with
  // HALVIK_DAQ_ERROR_TIMEOUT when none arrives in time.
  Sample read_latest(std::chrono::milliseconds timeout) {
    refuse_while_streaming();
    Sample sample{};
    detail::check(halvik_daq_read_latest(native_handle(), &sample, detail::clamp_timeout(timeout)));
    return sample;
  }

  /* Tare ------------------------------------------------------------------- */

  // Zeroes the reading with the newest valid value (waits up to 2 s for one); returns the
  // offset. Needs acquisition running; empties the buffer.
  double tare() { return tare(std::chrono::duration<double>(0.0)); }
  // Zeroes the reading with the mean of the valid values over min(averaging, 10 s).
  double tare(std::chrono::duration<double> averaging) {
    rethrow_callback_error();
    double offset = 0.0;
    detail::check(halvik_daq_tare(native_handle(), averaging.count(), &offset));
    return offset;
  }
  void set_tare_offset(double offset) {
    rethrow_callback_error();
    detail::check(halvik_daq_set_tare_offset(native_handle(), offset));
  }
  void clear_tare() {
    rethrow_callback_error();
    detail::check(halvik_daq_clear_tare(native_handle()));
  }

  /* Events ----------------------------------------------------------------- */

  // Calls `on_batch` with every `every` samples, in order: no sample skipped, repeated or
  // reordered across batches. Starts acquisition when it is not running, and one thread
  // owned by this Device that reads the session and runs every handler (never the library's
  // own reader thread, never the caller's). A handler that is slow makes the library's
  // buffer overflow: that shows as a gap (HALVIK_DAQ_FLAG_DISCONTINUITY and on_gap), never
  // as silent loss. stop() or close() end the stream, also from inside a handler. A handler
  // that throws stops acquisition and ends the stream; its exception is thrown again by the
  // next call on the Device (not by close()) and stays in callback_error(). The batch
  // passed to `on_batch` is valid during the call only.
  // While the stream runs, read(), read_arrays() and read_latest() are refused.
  void on_samples(std::size_t every, SamplesCallback on_batch, StreamHandlers handlers = {}) {
    rethrow_callback_error();
    if (!s_) detail::check(halvik_daq_start(nullptr));
    if (every == 0) throw Error(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "on_samples needs every >= 1");
    if (!on_batch) throw Error(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "on_samples needs a callback");
    const std::shared_ptr<detail::Shared> s = s_;
    std::thread previous;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->worker_running) {
        throw Error(HALVIK_DAQ_ERROR_INVALID_STATE, "Samples already go to a callback; call stop() first");
      }
      previous = std::move(s->worker);
    }
    // A stream that ended by itself (failure, or a stop from its own handler) is finished or
    // about to be; when this is its own end handler, it cannot join itself.
    if (previous.joinable()) {
      if (previous.get_id() == std::this_thread::get_id()) {
        previous.detach();
      } else {
        previous.join();
      }
    }
    detail::check(halvik_daq_start(s->handle));
    Stats stats{};
    detail::check(halvik_daq_get_stats(s->handle, &stats));
    std::lock_guard<std::mutex> lock(s->mutex);
    s->stop_requested = false;
    s->callback_error = nullptr;
    s->rethrow_pending = false;
    s->worker = std::thread(detail::run_events, s, s->handle, every, std::move(on_batch), std::move(handlers),
                            stats.samples_dropped);
    s->worker_id = s->worker.get_id();
    s->worker_running = true;
  }

  // True from on_samples until its stream has ended (its end handler returned).
  bool events_running() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->worker_running;
  }

  // The first exception a handler of the last stream threw, or null.
  std::exception_ptr callback_error() const {
    if (!s_) return nullptr;
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->callback_error;
  }

 private:
  explicit Device(HalvikDaqHandle handle) : s_(std::make_shared<detail::Shared>()) { s_->handle = handle; }

  // Throws, once, the exception a handler threw, except on the events thread itself.
  void rethrow_callback_error() const {
    if (!s_) return;
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (!s_->rethrow_pending || s_->on_worker()) return;
      s_->rethrow_pending = false;
      error = s_->callback_error;
    }
    if (error) std::rethrow_exception(error);
  }

  // Samples go either to the events stream or to read calls, never split between them.
  void refuse_while_streaming() const {
    rethrow_callback_error();
    if (events_running()) {
      throw Error(HALVIK_DAQ_ERROR_INVALID_STATE, "Samples go to the on_samples callback; call stop() first");
    }
  }

  std::shared_ptr<detail::Shared> s_;
};

}  // namespace daq
}  // namespace halvik

#endif  // HALVIK_DAQ_HPP
