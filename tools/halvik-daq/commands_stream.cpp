// halvik-daq stream: acquire samples and write them as CSV.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "instrument.h"
#include "scaling_names.h"
#include "terminal.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }

constexpr std::uint32_t kChunk = 4096;
constexpr std::uint32_t kReadTimeoutMs = 100;
// How long past the requested duration a capture waits for its last samples before giving up.
constexpr auto kLateSamplesAllowance = std::chrono::seconds(10);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// Ctrl-C ends the capture cleanly (stop, summary) instead of killing the tool.
struct InterruptGuard {
  using Handler = void (*)(int);
  Handler previous;
  InterruptGuard() : previous(std::signal(SIGINT, onInterrupt)) { gInterrupted = 0; }
  ~InterruptGuard() { std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous); }
};

// Closes an output file on every path; stdout is left alone.
struct Output {
  std::FILE* file = stdout;
  bool owned = false;
  ~Output() {
    if (owned) std::fclose(file);
  }
};

int runStream(Args& args) {
  const auto port = args.text("port");
  const auto seconds = args.number("seconds");
  const auto samples = args.count("samples");
  const auto rate = args.number("rate");
  const auto scaling = args.text("scaling");
  const auto tare = args.optionalValue("tare");
  const auto outPath = args.text("out");
  if (!args.finish()) return kExitUsage;

  if (seconds && !(*seconds > 0)) return usageFailure("stream", "--seconds must be greater than 0");
  if (samples && *samples == 0) return usageFailure("stream", "--samples must be at least 1");
  std::optional<HalvikDaqScalingMode> mode;
  if (scaling) {
    mode = parseScaling(*scaling);
    if (!mode) return usageFailure("stream", "--scaling takes auto, nameplate, portable or raw");
  }
  double tareSeconds = 0.0;
  if (tare && !tare->empty()) {
    char* end = nullptr;
    tareSeconds = std::strtod(tare->c_str(), &end);
    if (end != tare->c_str() + tare->size() || !(tareSeconds >= 0 && tareSeconds <= 10)) {
      return usageFailure("stream", "--tare=SECONDS takes a number from 0 to 10");
    }
  }

  Session session;
  if (const int rc = openSession(port, session); rc != kExitOk) return rc;
  HalvikDaqHandle h = session.get();
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  if (rate && (st = halvik_daq_set_sample_rate(h, *rate)) != HALVIK_DAQ_OK) {
    return reportFailure("halvik_daq_set_sample_rate", st);
  }
  if (mode && (st = halvik_daq_set_scaling_mode(h, *mode)) != HALVIK_DAQ_OK) {
    return reportFailure("halvik_daq_set_scaling_mode", st);
  }
  HalvikDaqDeviceInfo info{};
  if ((st = halvik_daq_get_info(h, &info)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_info", st);

  Output out;
  if (outPath) {
    out.file = std::fopen(outPath->c_str(), "w");
    if (out.file == nullptr) {
      std::fprintf(stderr, "halvik-daq stream: cannot write \"%s\"\n", outPath->c_str());
      return kExitFailure;
    }
    out.owned = true;
  }
  std::vector<char> buffer(1 << 16);
  std::setvbuf(out.file, buffer.data(), _IOFBF, buffer.size());
  std::fprintf(out.file, "# unit: %s\n# sample_rate_hz: %.9g\n# resource: %s\ntime_s,value,raw,flags\n", info.unit,
               info.sample_rate_hz, info.resource);

  const InterruptGuard interrupt;
  const Clock::time_point started = Clock::now();
  if ((st = halvik_daq_start(h)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_start", st);
  if (tare) {
    double offset = 0.0;
    if ((st = halvik_daq_tare(h, tareSeconds, &offset)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_tare", st);
    std::fprintf(stderr, "tare offset: %.9g %s\n", offset, info.unit);
  }

  const bool progress = isTerminal(stderr);
  std::vector<HalvikDaqSample> chunk(kChunk);
  std::uint64_t rows = 0;
  double firstTime = 0.0;
  double lastTime = 0.0;
  bool done = false;
  Clock::time_point nextProgress = Clock::now() + kProgressInterval;
  const std::optional<Clock::time_point> giveUp =
      seconds ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*seconds)) +
                              kLateSamplesAllowance)
              : std::nullopt;
  while (!done && !gInterrupted) {
    std::uint32_t n = 0;
    if ((st = halvik_daq_read(h, chunk.data(), kChunk, &n, kReadTimeoutMs)) != HALVIK_DAQ_OK) {
      return reportFailure("halvik_daq_read", st);
    }
    for (std::uint32_t i = 0; i < n && !done; ++i) {
      const HalvikDaqSample& s = chunk[i];
      if (rows == 0) firstTime = s.time_s;
      // The duration is counted in sample time, so a capture holds exactly rate × seconds rows.
      if (seconds && s.time_s - firstTime >= *seconds) {
        done = true;
        break;
      }
      std::fprintf(out.file, "%.9f,%.9g,%d,%u\n", s.time_s, s.value, static_cast<int>(s.raw),
                   static_cast<unsigned>(s.flags));
      lastTime = s.time_s;
      ++rows;
      if (samples && rows >= *samples) done = true;
    }
    const Clock::time_point now = Clock::now();
    if (giveUp && now >= *giveUp) {
      std::fprintf(stderr, "%shalvik-daq stream: samples stopped arriving; ending the capture early\n",
                   progress ? "\n" : "");
      done = true;
    }
    if (progress && now >= nextProgress) {
      std::fprintf(stderr, "\r%llu samples, %.1f s", static_cast<unsigned long long>(rows),
                   std::chrono::duration<double>(now - started).count());
      nextProgress = now + kProgressInterval;
    }
  }
  if (progress) std::fprintf(stderr, "\n");

  if ((st = halvik_daq_stop(h)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_stop", st);
  HalvikDaqStats stats{};
  if ((st = halvik_daq_get_stats(h, &stats)) != HALVIK_DAQ_OK) return reportFailure("halvik_daq_get_stats", st);
  if (std::fflush(out.file) != 0 || std::ferror(out.file)) {
    std::fprintf(stderr, "halvik-daq stream: writing the samples failed\n");
    return kExitFailure;
  }

  std::fprintf(stderr, "written: %llu samples (%s)\n", static_cast<unsigned long long>(rows), info.unit);
  std::fprintf(stderr, "received: %llu  dropped: %llu  invalid: %llu\n",
               static_cast<unsigned long long>(stats.samples_received),
               static_cast<unsigned long long>(stats.samples_dropped),
               static_cast<unsigned long long>(stats.samples_invalid));
  if (rows >= 2 && lastTime > firstTime) {
    std::fprintf(stderr, "achieved rate: %.3f Hz (nominal %.9g Hz)\n",
                 static_cast<double>(rows - 1) / (lastTime - firstTime), info.sample_rate_hz);
  }
  return kExitOk;
}

constexpr Command kStreamCommands[] = {
    {"stream",
     "[--port NAME|USB-SERIAL] [--seconds S] [--samples N] [--rate HZ] [--scaling auto|nameplate|portable|raw] "
     "[--tare[=SECONDS]] [--out FILE]",
     "acquire samples as CSV (time_s,value,raw,flags) to FILE or stdout; the simulator when no --port; "
     "until Ctrl-C when neither --seconds nor --samples is given",
     runStream},
};

}  // namespace

std::span<const Command> streamCommands() { return kStreamCommands; }

}  // namespace cli
