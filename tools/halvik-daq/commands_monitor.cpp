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
#include "progress_line.h"
#include "scaling_names.h"
#include "stop_signals.h"
#include "terminal.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRefresh = std::chrono::milliseconds(100);
constexpr std::uint32_t kReadMax = 16384;

// A failed call, kept until the terminal is restored and the text can be printed.
struct Failure {
  std::string call;
  HalvikDaqStatus status = HALVIK_DAQ_OK;
  std::string text;
};

std::string format(const char* pattern, double v, const std::string& unit) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, v, unit.c_str());
  return text;
}

// The nameplate's full scale when it applies to the values shown: nameplate scaling, same unit.
std::optional<double> nameplateRange(HalvikDaqHandle h, const HalvikDaqDeviceInfo& info) {
  HalvikDaqSensorConfig sensor{};
  if (info.active_scaling != HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE ||
      halvik_daq_get_sensor(h, &sensor) != HALVIK_DAQ_OK || sensor.configured == 0 || !(sensor.range > 0) ||
      std::string(halvik_daq_unit_symbol(sensor.unit_code)) != info.unit) {
    return std::nullopt;
  }
  return sensor.range;
}

// Runs the screen until a quit key, a signal or a failure; the failure is returned.
std::optional<Failure> runScreen(HalvikDaqHandle h, const HalvikDaqDeviceInfo& info, const StopSignals& signals) {
  Console console;
  MonitorView view;
  view.title = std::string(info.serial) + " on " + info.resource + ", firmware " + std::to_string(info.firmware_major) +
               "." + std::to_string(info.firmware_minor) + "." + std::to_string(info.firmware_patch);
  view.unit = info.unit;
  view.nominalRateHz = info.sample_rate_hz;
  view.range = nameplateRange(h, info);
  MonitorWindow window;
  RateMeter meter;
  std::uint64_t read = 0;
  std::vector<double> times(kReadMax), values(kReadMax);
  std::vector<std::uint32_t> flags(kReadMax);

  auto failed = [](const char* call, HalvikDaqStatus st) { return Failure{call, st, halvik_daq_last_error()}; };

  HalvikDaqStatus st = halvik_daq_start(h);
  if (st != HALVIK_DAQ_OK) return failed("halvik_daq_start", st);
  Clock::time_point nextDraw = Clock::now();
  while (!signals.requested()) {
    // Everything that arrived since the last pass.
    for (;;) {
      std::uint32_t n = 0;
      st = halvik_daq_read_arrays(h, times.data(), values.data(), nullptr, flags.data(), kReadMax, &n, 0);
      if (st != HALVIK_DAQ_OK) return failed("halvik_daq_read_arrays", st);
      window.add(std::span(times.data(), n), std::span(values.data(), n), std::span(flags.data(), n));
      read += n;
      if (n < kReadMax) break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextDraw) {
      HalvikDaqStats stats{};
      if ((st = halvik_daq_get_stats(h, &stats)) != HALVIK_DAQ_OK) return failed("halvik_daq_get_stats", st);
      HalvikDaqDeviceInfo current{};
      if ((st = halvik_daq_get_info(h, &current)) != HALVIK_DAQ_OK) return failed("halvik_daq_get_info", st);
      view.window = window.summary();
      view.rateHz = meter.update(now, read);
      view.dropped = stats.samples_dropped;
      view.invalid = stats.samples_invalid;
      view.tare = current.tare_offset;
      console.draw(monitorScreen(view));
      nextDraw = now + kRefresh;
    }

    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - Clock::now());
    const std::optional<char> key = console.readKey(std::max(wait, std::chrono::milliseconds(0)));
    if (!key) continue;
    if (*key == 'q' || *key == 'Q' || *key == '\x1b') break;
    if (*key == 't' || *key == 'T') {
      view.message = "taring ...";
      console.draw(monitorScreen(view));
      double offset = 0.0;
      st = halvik_daq_tare(h, 0.0, &offset);
      // A refused tare (no valid sample in time) is shown, not fatal.
      view.message = st == HALVIK_DAQ_OK
                         ? format("tare: offset %.6g %s", offset, view.unit)
                         : std::string("tare failed: ") + statusName(st) + ": " + halvik_daq_last_error();
      window.clear();
      nextDraw = Clock::now();
    } else if (*key == 'c' || *key == 'C') {
      st = halvik_daq_clear_tare(h);
      view.message =
          st == HALVIK_DAQ_OK ? "tare cleared" : std::string("clear tare failed: ") + halvik_daq_last_error();
      window.clear();
      nextDraw = Clock::now();
    }
  }
  if ((st = halvik_daq_stop(h)) != HALVIK_DAQ_OK) return failed("halvik_daq_stop", st);
  return std::nullopt;
}

int runMonitor(Args& args) {
  std::vector<InstrumentChoice> choices = instrumentChoices(args);
  const auto rate = args.number("rate");
  const auto scaling = args.text("scaling");
  if (!args.finish()) return kExitUsage;
  if (choices.size() > 1) return usageFailure("monitor", "shows one instrument: name at most one");
  if (!isTerminal(stdin) || !isTerminal(stdout)) {
    return usageFailure("monitor", "needs a terminal on standard input and output");
  }
  std::optional<HalvikDaqScalingMode> mode;
  if (scaling) {
    mode = parseScaling(*scaling);
    if (!mode) return usageFailure("monitor", "--scaling takes auto, nameplate, portable or raw");
  }

  Session session;
  const int opened = choices.empty() ? openSession(std::nullopt, session) : openChoice("monitor", choices[0], session);
  if (opened != kExitOk) return opened;
  const HalvikDaqHandle h = session.get();
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  if (rate && (st = halvik_daq_set_sample_rate(h, *rate)) != HALVIK_DAQ_OK) {
    return reportFailure("halvik_daq_set_sample_rate", st);
  }
  if (mode && (st = halvik_daq_set_scaling_mode(h, *mode)) != HALVIK_DAQ_OK) {
    return reportFailure("halvik_daq_set_scaling_mode", st);
  }
  HalvikDaqDeviceInfo info{};
  if ((st = halvik_daq_get_info(h, &info)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_info", st);

  const StopSignals signals;
  std::optional<Failure> failure;
  try {
    failure = runScreen(h, info, signals);
  } catch (const std::runtime_error& e) {
    return usageFailure("monitor", e.what());
  }
  // The terminal is restored: now the failure can be told.
  if (failure) {
    std::fprintf(stderr, "halvik-daq: %s failed: %s (%d)%s%s\n", failure->call.c_str(), statusName(failure->status),
                 static_cast<int>(failure->status), failure->text.empty() ? "" : ": ", failure->text.c_str());
    return kExitFailure;
  }
  return kExitOk;
}

constexpr Command kMonitorCommands[] = {
    {"monitor",
     "[--port NAME|USB-SERIAL | --serial USB-SERIAL | --simulator] [--rate HZ] "
     "[--scaling auto|nameplate|portable|raw]",
     "live readout of one instrument on the terminal (value, last second's min/max/mean, rate, flags, range bar); "
     "keys: t tare, c clear tare, q quit",
     runMonitor},
};

}  // namespace

std::span<const Command> monitorCommands() { return kMonitorCommands; }

}  // namespace cli
