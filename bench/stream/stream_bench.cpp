// Streams 38400 Hz electrical frames from the vx3600-emu program through halvik_daq_open and
// reports, after a warm-up:
//   - the CPU time of this process (the SDK's reader thread and a caller reading with
//     halvik_daq_read) as a share of one core, from getrusage over wall time;
//   - the delay from a frame leaving the emulator (its --send-log, CLOCK_MONOTONIC when the
//     frame's last byte was accepted by the port) to the frame's last sample being returned by
//     halvik_daq_read (CLOCK_MONOTONIC here), joined by sample index; every joined frame's first
//     code is compared with the raw value read, so a wrong join cannot pass unnoticed.
// Output: "stream.<name> <value>" lines for scripts/bench.sh.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/emulator_process.h"
#include "halvik_daq.h"

namespace {

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// RUSAGE_SELF: the whole process; RUSAGE_THREAD: the calling thread.
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Options {
  std::string emulator;
  double rateHz = 38400.0;
  double warmupSeconds = 3.0;
  double seconds = 20.0;
  std::string firmware = "0.17.12";
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: halvik_stream_bench --emulator PATH [--rate HZ] [--warmup S] [--seconds S] "
               "[--firmware X.Y.Z]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--emulator") o.emulator = v;
    else if (a == "--rate") o.rateHz = std::stod(v);
    else if (a == "--warmup") o.warmupSeconds = std::stod(v);
    else if (a == "--seconds") o.seconds = std::stod(v);
    else if (a == "--firmware") o.firmware = v;
    else usage();
  }
  if (o.emulator.empty()) usage();
  return o;
}

void check(HalvikDaqStatus status, const char* what) {
  if (status != HALVIK_DAQ_OK) {
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(status) + "): " + halvik_daq_last_error());
  }
}

struct SentFrame {
  std::uint64_t firstIndex;
  std::uint32_t count;
  std::int32_t firstCode;
  std::int64_t ns;
};

std::vector<SentFrame> readSendLog(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no send log at " + path.string());
  std::vector<SentFrame> frames;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    SentFrame f{};
    if (std::sscanf(line.c_str(), "%" SCNu64 ",%" SCNu32 ",%" SCNd32 ",%" SCNd64, &f.firstIndex, &f.count,
                    &f.firstCode, &f.ns) == 4) {
      frames.push_back(f);
    }
  }
  return frames;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// One halvik_daq_read that returned records: which sample indices, and when.
struct ReadEvent {
  std::uint64_t first;
  std::uint32_t count;
  std::int64_t ns;
};

constexpr std::int64_t kTailNs = 500000000;

int run(const Options& o) {
  char pattern[] = "/tmp/halvik-stream-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(pattern);
  const std::filesystem::path sendLog = dir / "send.csv";

  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", o.rateHz);
  halvik::bench::EmulatorProcess emulator(
      o.emulator, {"--firmware", o.firmware, "--rate", rate, "--send-log", sendLog.string()});

  HalvikDaqHandle handle = nullptr;
  check(halvik_daq_open(emulator.port().c_str(), &handle), "halvik_daq_open");
  std::vector<std::int32_t> raws;
  std::vector<ReadEvent> reads;
  HalvikDaqStats stats{};
  std::uint64_t gapFlags = 0;
  double cpu = 0.0;
  double cpuCaller = 0.0;
  double wall = 0.0;
  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;
  try {
    check(halvik_daq_set_sample_rate(handle, o.rateHz), "halvik_daq_set_sample_rate");
    const auto expected = static_cast<std::size_t>(o.rateHz * (o.warmupSeconds + o.seconds + 2.0));
    raws.reserve(expected);
    reads.reserve(expected / 8);
    std::vector<HalvikDaqSample> buffer(8192);

    check(halvik_daq_start(handle), "halvik_daq_start");
    const std::int64_t started = monotonicNs();
    const auto warmupEnd = started + static_cast<std::int64_t>(o.warmupSeconds * 1e9);
    const auto end = warmupEnd + static_cast<std::int64_t>(o.seconds * 1e9);
    double cpuAtWindow = 0.0;
    double callerAtWindow = 0.0;
    for (;;) {
      std::uint32_t n = 0;
      check(halvik_daq_read(handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &n, 200),
            "halvik_daq_read");
      const std::int64_t now = monotonicNs();
      if (n > 0) {
        reads.push_back(ReadEvent{raws.size(), n, now});
        for (std::uint32_t i = 0; i < n; ++i) {
          raws.push_back(buffer[i].raw);
          if (buffer[i].flags & 0x02u) ++gapFlags;
        }
      }
      if (windowStart == 0 && now >= warmupEnd) {
        windowStart = now;
        cpuAtWindow = cpuSeconds();
        callerAtWindow = cpuSeconds(RUSAGE_THREAD);
      }
      if (windowEnd == 0 && now >= end) {
        windowEnd = now;
        cpu = cpuSeconds() - cpuAtWindow;
        cpuCaller = cpuSeconds(RUSAGE_THREAD) - callerAtWindow;
        wall = static_cast<double>(windowEnd - windowStart) / 1e9;
      }
      // Frames sent late in the window get their chance to arrive.
      if (windowEnd != 0 && now >= windowEnd + kTailNs) break;
    }
    check(halvik_daq_get_stats(handle, &stats), "halvik_daq_get_stats");
    check(halvik_daq_stop(handle), "halvik_daq_stop");
  } catch (...) {
    halvik_daq_close(handle);
    throw;
  }
  halvik_daq_close(handle);
  emulator.stop();

  const std::vector<SentFrame> sent = readSendLog(sendLog);
  std::vector<double> delaysMs;
  std::uint64_t mismatches = 0;
  std::uint64_t unread = 0;
  for (const SentFrame& f : sent) {
    if (f.ns < windowStart || f.ns > windowEnd || f.count == 0) continue;
    const std::uint64_t last = f.firstIndex + f.count - 1;
    if (last >= raws.size()) {
      ++unread;
      continue;
    }
    if (raws[f.firstIndex] != f.firstCode) ++mismatches;
    // The read that returned the frame's last sample.
    const auto it = std::upper_bound(reads.begin(), reads.end(), last,
                                     [](std::uint64_t index, const ReadEvent& e) { return index < e.first; });
    const ReadEvent& e = *(it - 1);
    delaysMs.push_back(static_cast<double>(e.ns - f.ns) / 1e6);
  }
  std::sort(delaysMs.begin(), delaysMs.end());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("stream.rate_hz %g\n", o.rateHz);
  std::printf("stream.firmware %s\n", o.firmware.c_str());
  std::printf("stream.window_s %.3f\n", wall);
  std::printf("stream.cpu_s %.4f\n", cpu);
  std::printf("stream.cpu_share_of_core %.5f\n", wall > 0 ? cpu / wall : 0.0);
  // The calling thread: halvik_daq_read and this loop; the rest is the SDK's reader thread.
  std::printf("stream.caller_thread_share_of_core %.5f\n", wall > 0 ? cpuCaller / wall : 0.0);
  std::printf("stream.samples_received %" PRIu64 "\n", static_cast<std::uint64_t>(stats.samples_received));
  std::printf("stream.samples_dropped %" PRIu64 "\n", static_cast<std::uint64_t>(stats.samples_dropped));
  std::printf("stream.gap_flags %" PRIu64 "\n", gapFlags);
  std::printf("stream.reads %zu\n", reads.size());
  std::printf("stream.frames_joined %zu\n", delaysMs.size());
  std::printf("stream.frames_unread %" PRIu64 "\n", unread);
  std::printf("stream.join_mismatches %" PRIu64 "\n", mismatches);
  std::printf("stream.delay_p50_ms %.3f\n", percentile(delaysMs, 0.50));
  std::printf("stream.delay_p99_ms %.3f\n", percentile(delaysMs, 0.99));
  std::printf("stream.delay_max_ms %.3f\n", delaysMs.empty() ? 0.0 : delaysMs.back());
  const bool sound = !delaysMs.empty() && mismatches == 0 && stats.samples_dropped == 0 && gapFlags == 0;
  return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvik_stream_bench: %s\n", e.what());
    return 1;
  }
}
