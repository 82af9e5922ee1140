// How steady the sample times are: streams from the vx3600-emu program through halvik_daq_open at
// each given rate and prints one table row per rate:
//   - the nominal step 1/f, and the median, 99th percentile, smallest and largest step between
//     consecutive time_s values (steps across a flagged gap left out);
//   - the share of steps more than 10 % off the nominal step and more than 1 % off the mean step;
//   - the largest distance of a sample from the least-squares straight line through the times of
//     the longest gap-free run, from its second second on;
//   - the drift from the instrument's clock: the emulator's send log says when each frame left it,
//     and the earliest frame of each second marks its clock (the emulator samples on the host's
//     CLOCK_MONOTONIC). Per second of the run, the mean of time_s - k/f minus the earliest
//     send time - k/f, against the same difference in the run's second second: the largest
//     and the last value;
//   - the 1-minute load average at the end of the rate's run.
// With --load, a busy loop runs on every core beside the stream (child processes, ended after).
// Exits non-zero only when streaming fails, never because of the figures.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/emulator_process.h"
#include "../common/send_log.h"
#include "halvik_daq.h"

namespace {

using halvik::bench::EmulatorProcess;
using halvik::bench::SentFrame;

constexpr std::uint32_t kGapFlag = 0x02;

struct Options {
  std::string emulator;
  std::vector<double> rates{38400, 4800, 1200, 10};
  double seconds = 60.0;
  std::string firmware;  // the emulator's own default when empty
  bool load = false;
  std::string dump;  // folder for per-sample CSV files (index,time_s,flags)
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: halvik_timing_report --emulator PATH [--rates HZ,HZ,...] [--seconds S] [--firmware X.Y.Z] "
               "[--load] [--dump DIR]\n");
  std::exit(2);
}

std::vector<double> parseRates(const std::string& text) {
  std::vector<double> rates;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    rates.push_back(std::stod(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return rates;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--load") {
      o.load = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    try {
      if (a == "--emulator") o.emulator = v;
      else if (a == "--rates") o.rates = parseRates(v);
      else if (a == "--seconds") o.seconds = std::stod(v);
      else if (a == "--firmware") o.firmware = v;
      else if (a == "--dump") o.dump = v;
      else usage();
    } catch (const std::logic_error&) {
      usage();
    }
  }
  if (o.emulator.empty() || o.rates.empty() || !(o.seconds > 0)) usage();
  for (const double r : o.rates) {
    if (!(r > 0)) usage();
  }
  return o;
}

void check(HalvikDaqStatus status, const char* what) {
  if (status != HALVIK_DAQ_OK) {
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(status) + "): " + halvik_daq_last_error());
  }
}

// One busy loop per core, as separate processes so that they compete with the SDK and the
// emulator alike; ended by their process ids.
class BusyLoops {
 public:
  explicit BusyLoops(bool wanted) {
    if (!wanted) return;
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the report
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct Kept {
  double time;
  std::int32_t raw;
  std::uint32_t flags;
};

struct Row {
  double rateHz = 0;
  std::size_t samples = 0;
  std::uint64_t gaps = 0;
  std::uint64_t dropped = 0;
  std::uint64_t joinMismatches = 0;
  double medianStep = 0, p99Step = 0, minStep = 0, maxStep = 0, meanStep = 0;
  std::uint64_t steps = 0;
  std::uint64_t offNominal10 = 0;
  std::uint64_t offMean1 = 0;
  std::uint64_t notForward = 0;
  double lineDistance = NAN;
  double driftMax = NAN;
  double driftEnd = NAN;
  double load = NAN;
};

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return NAN;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// Streams `seconds` of samples at `rateHz`; the samples read, in order, and the emulator's send log.
std::vector<Kept> stream(const Options& o, double rateHz, std::vector<SentFrame>& sent, std::uint64_t& dropped) {
  char pattern[] = "/tmp/halvik-timing-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(pattern);
  const std::filesystem::path sendLog = dir / "send.csv";
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", rateHz);
  std::vector<std::string> args{"--rate", rate, "--send-log", sendLog.string()};
  if (!o.firmware.empty()) args.insert(args.end(), {"--firmware", o.firmware});

  const auto wanted = static_cast<std::size_t>(std::llround(o.seconds * rateHz));
  std::vector<Kept> kept;
  kept.reserve(wanted + 65536);
  {
    EmulatorProcess emulator(o.emulator, args);
    HalvikDaqHandle handle = nullptr;
    check(halvik_daq_open(emulator.port().c_str(), &handle), "halvik_daq_open");
    try {
      check(halvik_daq_set_sample_rate(handle, rateHz), "halvik_daq_set_sample_rate");
      std::vector<HalvikDaqSample> chunk(16384);
      const auto consume = [&](std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) kept.push_back(Kept{chunk[i].time_s, chunk[i].raw, chunk[i].flags});
      };
      check(halvik_daq_start(handle), "halvik_daq_start");
      const auto giveUp = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::duration<double>(o.seconds * 2 + 30));
      while (kept.size() < wanted) {
        if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("samples stopped arriving");
        std::uint32_t n = 0;
        check(halvik_daq_read(handle, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 200),
              "halvik_daq_read");
        consume(n);
      }
      HalvikDaqStats stats{};
      check(halvik_daq_get_stats(handle, &stats), "halvik_daq_get_stats");
      dropped = stats.samples_dropped;
      check(halvik_daq_stop(handle), "halvik_daq_stop");
    } catch (...) {
      halvik_daq_close(handle);
      throw;
    }
    halvik_daq_close(handle);
    emulator.stop();  // writes the send log
  }
  sent = halvik::bench::readSendLog(sendLog);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  kept.resize(std::min(kept.size(), wanted));
  return kept;
}

Row measure(const Options& o, double rateHz) {
  std::vector<SentFrame> sent;
  Row row;
  row.rateHz = rateHz;
  const std::vector<Kept> kept = stream(o, rateHz, sent, row.dropped);
  double load[3] = {NAN, NAN, NAN};
  if (::getloadavg(load, 3) == 3) row.load = load[0];
  row.samples = kept.size();
  if (!o.dump.empty()) {
    std::filesystem::create_directories(o.dump);
    char name[64];
    std::snprintf(name, sizeof name, "times-%g.csv", rateHz);
    std::ofstream out(std::filesystem::path(o.dump) / name);
    out << "index,time_s,flags\n";
    char line[96];
    for (std::size_t k = 0; k < kept.size(); ++k) {
      std::snprintf(line, sizeof line, "%zu,%.9f,%u\n", k, kept[k].time, kept[k].flags);
      out << line;
    }
  }

  const double nominal = 1.0 / rateHz;
  // Steps within gap-free stretches; the longest such stretch for the line and the drift.
  std::vector<double> steps;
  steps.reserve(kept.size());
  std::size_t runStart = 0, bestStart = 0, bestEnd = kept.empty() ? 0 : 1;
  for (std::size_t k = 1; k <= kept.size(); ++k) {
    if (k == kept.size() || (kept[k].flags & kGapFlag) != 0) {
      if (k - runStart > bestEnd - bestStart) {
        bestStart = runStart;
        bestEnd = k;
      }
      if (k < kept.size()) ++row.gaps;
      runStart = k;
      continue;
    }
    steps.push_back(kept[k].time - kept[k - 1].time);
  }
  row.steps = steps.size();
  if (!steps.empty()) {
    double sum = 0;
    for (const double s : steps) {
      sum += s;
      if (s <= 0) ++row.notForward;
      if (std::abs(s - nominal) > 0.10 * nominal) ++row.offNominal10;
    }
    row.meanStep = sum / static_cast<double>(steps.size());
    for (const double s : steps) {
      if (std::abs(s - row.meanStep) > 0.01 * row.meanStep) ++row.offMean1;
    }
    const auto [lo, hi] = std::minmax_element(steps.begin(), steps.end());
    row.minStep = *lo;
    row.maxStep = *hi;
    row.medianStep = quantile(steps, 0.5);
    row.p99Step = quantile(steps, 0.99);
  }

  // From the run's second second on (by sample index, which is the instrument's clock).
  const auto perSecond = static_cast<std::size_t>(std::llround(rateHz));
  const std::size_t from = std::max(bestStart, static_cast<std::size_t>(perSecond));
  if (bestEnd > from + 2) {
    // Least squares of time against index, centred for precision.
    const double n = static_cast<double>(bestEnd - from);
    double mk = 0, mt = 0;
    for (std::size_t k = from; k < bestEnd; ++k) {
      mk += static_cast<double>(k);
      mt += kept[k].time;
    }
    mk /= n;
    mt /= n;
    double skk = 0, skt = 0;
    for (std::size_t k = from; k < bestEnd; ++k) {
      const double dk = static_cast<double>(k) - mk;
      skk += dk * dk;
      skt += dk * (kept[k].time - mt);
    }
    const double slope = skt / skk;
    double worst = 0;
    for (std::size_t k = from; k < bestEnd; ++k) {
      worst = std::max(worst, std::abs(kept[k].time - mt - slope * (static_cast<double>(k) - mk)));
    }
    row.lineDistance = worst;
  }

  // Drift per second of the run against the emulator's clock. The read index equals the
  // emulator's sample index when nothing was lost, checked by the frames' first codes.
  if (row.gaps == 0 && row.dropped == 0 && kept.size() >= 2 * perSecond) {
    const std::size_t seconds = kept.size() / perSecond;
    std::vector<double> earliest(seconds, INFINITY);
    for (const SentFrame& f : sent) {
      if (f.count == 0 || f.firstIndex >= kept.size()) continue;
      if (kept[f.firstIndex].raw != f.firstCode) ++row.joinMismatches;
      const std::uint64_t last = f.firstIndex + f.count - 1;
      const std::size_t s = last / perSecond;
      if (s < seconds) {
        earliest[s] = std::min(earliest[s], static_cast<double>(f.ns) / 1e9 - static_cast<double>(last + 1) / rateHz);
      }
    }
    double reference = NAN;
    double worst = 0;
    double lastDrift = NAN;
    for (std::size_t s = 1; s < seconds; ++s) {
      if (!std::isfinite(earliest[s])) continue;
      double mean = 0;
      for (std::size_t k = s * perSecond; k < (s + 1) * perSecond; ++k) {
        mean += kept[k].time - static_cast<double>(k) / rateHz;
      }
      mean /= static_cast<double>(perSecond);
      const double offset = mean - earliest[s];
      if (std::isnan(reference)) reference = offset;
      lastDrift = offset - reference;
      worst = std::max(worst, std::abs(lastDrift));
    }
    if (!std::isnan(lastDrift)) {
      row.driftMax = worst;
      row.driftEnd = lastDrift;
    }
  }
  return row;
}

std::string us(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds * 1e6);
  return text;
}

std::string ms(double seconds) {
  if (std::isnan(seconds)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds * 1e3);
  return text;
}

std::string share(std::uint64_t part, std::uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f %%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / whole);
  return text;
}

void print(const Options& o, const std::vector<Row>& rows) {
  std::printf("sample-time regularity, %s, %g s per rate, firmware %s, %ld cores\n",
              o.load ? "a busy loop on every core" : "no busy loops", o.seconds,
              o.firmware.empty() ? "(emulator default)" : o.firmware.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  const std::vector<std::string> head{"rate Hz",        "nominal us",      "median us",     "p99 us",
                                      "min / max us",   ">10% off nom.",   ">1% off mean",  "line dist. ms",
                                      "drift max / end ms", "samples (gaps)", "load avg"};
  std::vector<std::vector<std::string>> table{head};
  for (const Row& r : rows) {
    char rate[32], samples[64], load[16];
    std::snprintf(rate, sizeof rate, "%g", r.rateHz);
    std::snprintf(samples, sizeof samples, "%zu (%llu)", r.samples, static_cast<unsigned long long>(r.gaps));
    std::snprintf(load, sizeof load, "%.2f", r.load);
    table.push_back({rate, us(1.0 / r.rateHz), us(r.medianStep), us(r.p99Step), us(r.minStep) + " / " + us(r.maxStep),
                     share(r.offNominal10, r.steps), share(r.offMean1, r.steps), ms(r.lineDistance),
                     ms(r.driftMax) + " / " + ms(r.driftEnd), samples, load});
  }
  std::vector<std::size_t> widths(head.size(), 0);
  for (const auto& line : table) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  const auto rule = [&] {
    std::string s = "+";
    for (const std::size_t w : widths) s += std::string(w + 2, '-') + "+";
    std::printf("%s\n", s.c_str());
  };
  rule();
  for (std::size_t l = 0; l < table.size(); ++l) {
    std::string s = "|";
    for (std::size_t i = 0; i < widths.size(); ++i) {
      s += " " + table[l][i] + std::string(widths[i] - table[l][i].size(), ' ') + " |";
    }
    std::printf("%s\n", s.c_str());
    if (l == 0) rule();
  }
  rule();
  for (const Row& r : rows) {
    if (r.notForward != 0 || r.dropped != 0 || r.joinMismatches != 0) {
      std::printf("%g Hz: %llu steps not forward, %llu samples dropped, %llu send-log join mismatches\n", r.rateHz,
                  static_cast<unsigned long long>(r.notForward), static_cast<unsigned long long>(r.dropped),
                  static_cast<unsigned long long>(r.joinMismatches));
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    std::vector<Row> rows;
    {
      BusyLoops busy(o.load);
      for (const double rate : o.rates) {
        std::fprintf(stderr, "streaming %g Hz for %g s ...\n", rate, o.seconds);
        rows.push_back(measure(o, rate));
      }
    }
    print(o, rows);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvik_timing_report: %s\n", e.what());
    return 1;
  }
}
