// halvik-daq monitor: a live one-screen readout of one instrument, redrawn ten times a second,
// with keys for tare and clear tare.
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "instrument.h"
#include "instrument_choice.h"
#include "monitor_view.h"
#include "peak_and_limits.h"
#include "progress_line.h"
#include "stop_signals.h"
#include "terminal.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Draw period: after each draw `nextDraw` moves this far ahead, and `readKey` waits at most until
// then, so the screen redraws about ten times a second while a key is still answered as soon as it
// arrives.
constexpr auto kRefresh = std::chrono::milliseconds(100);
// Capacity of each of the three read buffers. A read that fills them (n == kReadMax) means more
// samples may be waiting, so the inner loop reads again; a shorter read ends the drain.
constexpr std::uint32_t kReadMax = 16384;

// A failed call, kept until the terminal is restored and the text can be printed.
struct Failure {
  std::string action;
  // The status of the failed call; `HALVIK_DAQ_OK` only as the default before a Failure is filled
  // in.
  HalvikDaqStatus status = HALVIK_DAQ_OK;
  // Taken from halvik_daq_last_error at the moment the call failed.
  std::string text;
};

// Formats one double and one unit through `pattern`, which must take a double and then a C string.
// For example, "tare: offset %.6g %s" with 0.0123 and "kN" gives "tare: offset 0.0123 kN". Output
// beyond 95 characters is cut off by snprintf.
std::string format(const char* pattern, double v, const std::string& unit) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, v, unit.c_str());
  return text;
}

// The nameplate's full scale when it applies to the values shown: nameplate scaling, same unit.
std::optional<double> nameplateRange(HalvikDaqHandle h, const HalvikDaqDeviceInfo& info) {
  HalvikDaqSensorConfig sensor{};
  // Every condition must hold for a range: nameplate scaling, a successful sensor read, a
  // configured nameplate, a positive range (`!(x > 0)` also rejects NaN), and a nameplate unit
  // symbol equal to the shown unit. A 5 kN nameplate while the values are in kN gives 5. A failed
  // sensor read is not reported; it only leaves the bar without a range.
  if (info.active_scaling != HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE ||
      halvik_daq_get_sensor(h, &sensor) != HALVIK_DAQ_OK || sensor.configured == 0 || !(sensor.range > 0) ||
      std::string(halvik_daq_unit_symbol(sensor.unit_code)) != info.unit) {
    return std::nullopt;
  }
  return sensor.range;
}

// --limit-high, --limit-low and their hysteresis.
std::vector<LimitAlarm> limitAlarms(const Arguments& args) {
  const std::optional<double> high = args.number("limit-high");
  const std::optional<double> low = args.number("limit-low");
  const std::optional<double> hysteresis = args.number("limit-hysteresis");
  // The three checks run before any alarm is built, so a bad combination never reaches the
  // instrument.
  if (hysteresis && !high && !low) throw UsageError("--limit-hysteresis needs --limit-high or --limit-low");
  if (hysteresis && *hysteresis < 0) throw UsageError("--limit-hysteresis must be 0 or more");
  // Written as `!(low < high)`, so equal limits and NaN are rejected too.
  if (high && low && !(*low < *high)) throw UsageError("--limit-low must be below --limit-high");
  std::vector<LimitAlarm> alarms;
  // Both alarms share the same hysteresis, 0 when it is not given; the high alarm goes first in
  // the vector.
  if (high) alarms.emplace_back(LimitAlarm::Side::kHigh, *high, hysteresis.value_or(0.0));
  if (low) alarms.emplace_back(LimitAlarm::Side::kLow, *low, hysteresis.value_or(0.0));
  return alarms;
}

// Runs the screen until a quit key, a signal or a failure; the failure is returned.
std::optional<Failure> runScreen(HalvikDaqHandle h, const HalvikDaqDeviceInfo& info, const StopSignals& stop,
                                 std::vector<LimitAlarm> limits) {
  Console console;
  MonitorView view;
  view.title = std::string(info.serial) + " on " + info.resource + ", firmware " + std::to_string(info.firmware_major) +
               "." + std::to_string(info.firmware_minor) + "." + std::to_string(info.firmware_patch);
  view.unit = info.unit;
  view.nominalRateHz = info.sample_rate_hz;
  // Read once at start, so a nameplate or scaling change during the screen does not move the bar's
  // range.
  view.range = nameplateRange(h, info);
  MonitorWindow window;
  PeakHold peaks;
  RateMeter meter;
  // Cumulative count of samples read since start; RateMeter turns successive counts and times into
  // the achieved rate.
  std::uint64_t read = 0;
  // Allocated once and reused by every read; only the first n entries of a read are valid.
  std::vector<double> times(kReadMax), values(kReadMax);
  std::vector<std::uint32_t> flags(kReadMax);

  // Copies halvik_daq_last_error immediately after the failing call, before any later call runs.
  auto failed = [](const char* action, HalvikDaqStatus st) { return Failure{action, st, halvik_daq_last_error()}; };

  HalvikDaqStatus st = halvik_daq_start(h);
  // Returns before the loop, so halvik_daq_stop is not called when start itself failed.
  if (st != HALVIK_DAQ_OK) return failed("starting acquisition", st);
  // Set to now so the first pass draws at once.
  Clock::time_point nextDraw = Clock::now();
  while (stop.received() == 0) {
    // Everything that arrived since the last pass.
    for (;;) {
      std::uint32_t n = 0;
      st = halvik_daq_read_arrays(h, times.data(), values.data(), nullptr, flags.data(), kReadMax, &n, 0);
      if (st != HALVIK_DAQ_OK) return failed("reading samples", st);
      // The spans cover only the n entries this read filled, so leftovers from an earlier, longer
      // read are never fed on.
      const std::span<const double> t(times.data(), n), v(values.data(), n);
      const std::span<const std::uint32_t> f(flags.data(), n);
      window.add(t, v, f);
      peaks.add(t, v, f);
      // Limit alarms get values and flags but no times.
      for (LimitAlarm& a : limits) a.add(v, f);
      read += n;
      if (n < kReadMax) break;
    }
    const Clock::time_point now = Clock::now();
    // Statistics and device information are fetched only when a draw is due; a failure of either
    // ends the screen.
    if (now >= nextDraw) {
      HalvikDaqStats stats{};
      if ((st = halvik_daq_get_stats(h, &stats)) != HALVIK_DAQ_OK) return failed("reading the statistics", st);
      HalvikDaqDeviceInfo current{};
      // Re-read on every draw so the tare offset shown follows the t and c keys.
      if ((st = halvik_daq_get_info(h, &current)) != HALVIK_DAQ_OK) return failed("reading the device information", st);
      view.window = window.summary();
      view.rateHz = meter.update(now, read);
      view.dropped = stats.samples_dropped;
      view.invalid = stats.samples_invalid;
      view.tare = current.tare_offset;
      view.peak = peaks.peak();
      view.valley = peaks.valley();
      // Copied into the view each draw, so the screen shows the alarms' current counts.
      view.limits = limits;
      console.draw(monitorScreen(view));
      nextDraw = now + kRefresh;
    }

    // Time left until the next draw, clamped to zero below when overdue. For example, 30 ms
    // overdue gives -30 ms, and readKey gets 0.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - Clock::now());
    const std::optional<char> key = console.readKey(std::max(wait, std::chrono::milliseconds(0)));
    // No key: go back to the loop test, which checks the signals and drains new samples.
    if (!key) continue;
    // Leaves the loop normally, so acquisition is stopped below.
    if (*key == 'q' || *key == 'Q' || *key == '\x1b') break;
    if (*key == 't' || *key == 'T') {
      // Drawn before the tare call so the message is on screen while halvik_daq_tare runs.
      view.message = "taring ...";
      console.draw(monitorScreen(view));
      double offset = 0.0;
      st = halvik_daq_tare(h, 0.0, &offset);
      // A refused tare (no valid sample in time) is shown, not fatal.
      view.message = st == HALVIK_DAQ_OK
                         ? format("tare: offset %.6g %s", offset, view.unit)
                         : std::string("tare failed: ") + statusName(st) + ": " + halvik_daq_last_error();
      // Values before the tare are on another zero.
      window.clear();
      peaks.reset();
      // Forces the next pass to redraw at once with the tare's result.
      nextDraw = Clock::now();
    } else if (*key == 'c' || *key == 'C') {
      // Like tare, this restarts the window and the peak and valley, but leaves the limit counts
      // alone.
      st = halvik_daq_clear_tare(h);
      view.message =
          st == HALVIK_DAQ_OK ? "tare cleared" : std::string("clear tare failed: ") + halvik_daq_last_error();
      window.clear();
      peaks.reset();
      nextDraw = Clock::now();
    } else if (*key == 'r' || *key == 'R') {
      // Unlike t and c, r keeps the window's last-second figures.
      peaks.reset();
      for (LimitAlarm& a : limits) a.resetCount();
      view.message = "peak, valley and limit counts reset";
      nextDraw = Clock::now();
    }
  }
  // Reached only after a quit key or a signal; the failure returns above leave acquisition
  // running.
  if ((st = halvik_daq_stop(h)) != HALVIK_DAQ_OK) return failed("stopping acquisition", st);
  return std::nullopt;
}

int runMonitor(const Invocation& call) {
  // Every argument check, including the terminal check, happens before a session is opened, so a
  // usage error never touches an instrument.
  const SessionChoice choice = sessionChoice(call.args);
  const std::optional<double> rate = call.args.number("rate");
  if (rate && !(*rate > 0)) throw UsageError("--rate must be a positive number of hertz");
  std::optional<HalvikDaqScalingMode> scaling;
  if (const auto i = call.args.choice("scaling", kScalingNames)) scaling = kScalingModes[*i];
  std::vector<LimitAlarm> limits = limitAlarms(call.args);
  if (!isTerminal(stdin) || !isTerminal(stdout)) throw UsageError("needs a terminal on standard input and output");

  // Created before the session opens so a signal during the opening is kept, and checked again
  // after the screen ends.
  const StopSignals stop;
  Session session;
  if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;
  HalvikDaqDeviceInfo info{};
  // Fills `info`, which runScreen uses for the title, unit and nominal rate.
  if (const int rc = configureSession(call, session.get(), rate, scaling, info); rc != kExitOk) return rc;

  std::optional<Failure> failure;
  try {
    // Failures from SDK calls come back as a Failure value; a runtime_error thrown on the way is
    // reported here instead.
    failure = runScreen(session.get(), info, stop, std::move(limits));
  } catch (const std::runtime_error& e) {
    return toolFailure(call.command, e.what());
  }
  // The terminal is restored: now the failure can be told.
  if (failure) return reportFailureText(call.command, failure->action, failure->status, failure->text);
  // Per the notes, the exit status is 128 plus the signal's number, e.g. SIGINT (2) gives 130. It
  // applies only when nothing failed.
  if (const int signal = stop.received(); signal != 0) return stopExitStatus(signal);
  return kExitOk;
}

constexpr Option kMonitorOptions[] = {
    kPortOption,
    kSimulatorOption,
    {"rate", 0, Takes::Value, "HZ", "sample rate; one of the session's (halvik-daq rates --port/--simulator)"},
    {"scaling", 0, Takes::Value, "MODE", "auto, nameplate, portable or raw (converter codes)"},
    {"limit-high", 0, Takes::Value, "VALUE", "count and show the times the value reaches VALUE or more"},
    {"limit-low", 0, Takes::Value, "VALUE", "count and show the times the value falls to VALUE or less"},
    {"limit-hysteresis", 0, Takes::Value, "H",
     "an excursion past a limit ends only more than H back inside it (default 0)"},
};

constexpr std::string_view kMonitorNotes =
    "Shows, redrawn ten times a second: the value with its unit, min/max/mean over the last second,\n"
    "the achieved rate, samples dropped and invalid, the flags seen, the peak and the valley since\n"
    "the start with their times, the limits, and a bar against the nameplate's range. Keys: t tare\n"
    "(the newest value becomes zero), c clear the tare (both restart the peak and the valley, which\n"
    "were on another zero), r reset the peak, the valley and the limit counts, q or Esc quit.\n"
    "Ctrl-C, SIGTERM and SIGHUP quit too (exit status 128 + the signal's number); the terminal is\n"
    "restored either way.\n\n"
    "A limit counts each excursion once: from the first valid sample at or past it to the first\n"
    "one more than --limit-hysteresis back inside, so noise around the limit counts once. While the\n"
    "value is past a limit the line says ABOVE or BELOW and the bar turns red.\n";

// Binds the "monitor" command name, its options and notes to runMonitor.
constexpr Command kMonitorCommands[] = {
    {{kProgram,
      "monitor",
      "live readout of one instrument on the terminal, with keys for tare",
      kMonitorOptions,
      {},
      kMonitorNotes},
     runMonitor},
};

}  // namespace

std::span<const Command> monitorCommands() { return kMonitorCommands; }

}  // namespace cli
