// Streams 38400 Hz electrical frames from the vx3600-emu program through halvik_daq_open and
// reports, after a warm-up:
//   - the CPU time of this process (the SDK's reader thread and a caller reading with
//     halvik_daq_read) as a share of one core, from getrusage over wall time;
//   - beside it, in the same run, the delay of 140-byte messages through a pseudo-terminal between
//     two threads of this process: the machine's own floor under the delays below;
//   - the delay from a frame leaving the emulator (its --send-log, CLOCK_MONOTONIC when the
//     frame's last byte was accepted by the port) to the frame's last sample being returned by
//     halvik_daq_read (CLOCK_MONOTONIC here), joined by sample index; every joined frame's first
//     code is compared with the raw value read, so a wrong join cannot pass unnoticed.
// Output: "stream.<name> <value>" lines for scripts/bench.sh.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/emulator_process.h"
#include "../common/send_log.h"
#include "halvik_daq.h"

namespace {

using halvik::bench::readSendLog;
using halvik::bench::SentFrame;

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
  std::string dump;  // per-frame CSV: first_index,sent_ns,delay_ms
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: halvik_stream_bench --emulator PATH [--rate HZ] [--warmup S] [--seconds S] "
               "[--firmware X.Y.Z] [--dump FILE]\n");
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
    else if (a == "--dump") o.dump = v;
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

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// The same road without the SDK: a thread of this process writes a 140-byte message stamped with
// CLOCK_MONOTONIC into a pseudo-terminal every 10 ms (sparse, so that it hardly competes with the
// SDK), another polls the other side and notes how long each message took. On a loaded machine
// this is the floor under the delays measured through the SDK (the kernel's pty hand-over and the
// scheduler's wake-ups). Its threads' CPU time is kept apart so that it can be left out of the
// SDK's share.
class PtyProbe {
 public:
  PtyProbe() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(slave_, F_SETFL, ::fcntl(slave_, F_GETFL) | O_NONBLOCK);
    samples_.reserve(200000);
    writer_ = std::thread([this] { write(); });
    reader_ = std::thread([this] { read(); });
  }
  ~PtyProbe() {
    finish();
    ::close(master_);
    ::close(slave_);
  }
  PtyProbe(const PtyProbe&) = delete;
  PtyProbe& operator=(const PtyProbe&) = delete;

  void finish() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }
  // Delays of the messages sent between `from` and `to` (CLOCK_MONOTONIC ns), sorted, in ms.
  std::vector<double> delaysMs(std::int64_t from, std::int64_t to) const {
    std::vector<double> out;
    for (const auto& [sent, delay] : samples_) {
      if (sent >= from && sent <= to) out.push_back(static_cast<double>(delay) / 1e6);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // CPU seconds of both threads per second of their running.
  double cpuShare() const { return running_ > 0 ? cpu_ / running_ : 0.0; }

 private:
  static constexpr std::size_t kMessage = 140;
  static constexpr std::int64_t kPeriodNs = 10000000;

  void write() {
    const double cpuAtStart = cpuSeconds(RUSAGE_THREAD);
    const std::int64_t started = monotonicNs();
    std::int64_t target = started;
    std::uint8_t message[kMessage] = {};
    std::vector<std::uint8_t> backlog;
    while (!stop_) {
      target += kPeriodNs;
      timespec ts{static_cast<time_t>(target / 1000000000), static_cast<long>(target % 1000000000)};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      const std::int64_t now = monotonicNs();
      std::memcpy(message, &now, sizeof now);
      // What a full pty does not take now goes first next time, so messages stay whole.
      backlog.insert(backlog.end(), message, message + kMessage);
      const ssize_t n = ::write(master_, backlog.data(), backlog.size());
      if (n > 0) backlog.erase(backlog.begin(), backlog.begin() + n);
      if (now > target + 100000000) target = now;  // do not burst after a long stall
    }
    const double used = cpuSeconds(RUSAGE_THREAD) - cpuAtStart;
    std::lock_guard lock(mutex_);
    cpu_ += used;
    running_ = static_cast<double>(monotonicNs() - started) / 1e9;
  }

  void read() {
    const double cpuAtStart = cpuSeconds(RUSAGE_THREAD);
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[4096];
    while (!stop_) {
      pollfd pfd{slave_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::read(slave_, buffer, sizeof buffer);
      if (n <= 0) continue;
      const std::int64_t now = monotonicNs();
      pending.insert(pending.end(), buffer, buffer + n);
      std::size_t at = 0;
      for (; at + kMessage <= pending.size(); at += kMessage) {
        std::int64_t sent = 0;
        std::memcpy(&sent, pending.data() + at, sizeof sent);
        samples_.emplace_back(sent, now - sent);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const double used = cpuSeconds(RUSAGE_THREAD) - cpuAtStart;
    std::lock_guard lock(mutex_);
    cpu_ += used;
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<std::int64_t, std::int64_t>> samples_;  // reader thread until finish()
  mutable std::mutex mutex_;
  double cpu_ = 0.0;
  double running_ = 0.0;
  std::thread writer_;
  std::thread reader_;
};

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
  std::optional<PtyProbe> probe;
  try {
    check(halvik_daq_set_sample_rate(handle, o.rateHz), "halvik_daq_set_sample_rate");
    const auto expected = static_cast<std::size_t>(o.rateHz * (o.warmupSeconds + o.seconds + 2.0));
    raws.reserve(expected);
    reads.reserve(expected / 8);
    std::vector<HalvikDaqSample> buffer(8192);

    check(halvik_daq_start(handle), "halvik_daq_start");
    probe.emplace();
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
  probe->finish();
  const std::vector<double> probeDelays = probe->delaysMs(windowStart, windowEnd);

  const std::vector<SentFrame> sent = readSendLog(sendLog);
  std::vector<double> delaysMs;
  std::ofstream dump;
  if (!o.dump.empty()) dump.open(o.dump);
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
    if (dump) dump << f.firstIndex << ',' << f.ns << ',' << delaysMs.back() << '\n';
  }
  std::sort(delaysMs.begin(), delaysMs.end());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("stream.rate_hz %g\n", o.rateHz);
  std::printf("stream.firmware %s\n", o.firmware.c_str());
  std::printf("stream.window_s %.3f\n", wall);
  // The probe's threads are this process's but not the SDK's.
  const double probeCpu = probe->cpuShare() * wall;
  cpu = std::max(0.0, cpu - probeCpu);
  std::printf("stream.cpu_s %.4f\n", cpu);
  std::printf("stream.probe_cpu_s %.4f\n", probeCpu);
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
  std::printf("stream.pty_probe_messages %zu\n", probeDelays.size());
  std::printf("stream.pty_probe_p50_ms %.3f\n", percentile(probeDelays, 0.50));
  std::printf("stream.pty_probe_p99_ms %.3f\n", percentile(probeDelays, 0.99));
  std::printf("stream.pty_probe_max_ms %.3f\n", probeDelays.empty() ? 0.0 : probeDelays.back());
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("stream.load_average_1min %.2f\n", load[0]);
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
