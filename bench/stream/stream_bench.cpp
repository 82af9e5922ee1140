// Streams 38400 Hz electrical frames from the vx3600-emu program through halvik_daq_open and
// measures, after a warm-up, in two windows one after the other:
//   1. a caller that reads every 10 ms (halvik_daq_read_arrays with time-out 0 until the buffer
//      is empty), as an application that shows or stores data does;
//   2. a caller that blocks in halvik_daq_read for every batch (8192 records, 200 ms time-out),
//      which is also where the delay is measured.
// Beside the SDK, for the whole run and in the same process:
//   - the floor: a bare reader thread on a second vx3600-emu streaming the same frames, reading
//     its pseudo-terminal through the driver's own serial transport (the same polling and
//     time-outs as the SDK's reader) and doing nothing with the bytes;
//   - a bare pty hand-over: a 140-byte time-stamped message written into a pseudo-terminal every
//     10 ms and read by another thread, the machine's floor under the delays below.
// CPU is the per-thread run time the kernel keeps (/proc/self/task/<tid>/schedstat, in ns) over
// each window; wake-ups are the threads' voluntary context switches. The SDK's threads are the
// ones halvik_daq_start created. The 10 ms caller's cost inside the SDK is its thread CPU time
// taken around each call; its own 10 ms sleeps are the application's and are shown apart.
// Delay: the emulator's send log gives, per frame, its first sample index, first code and the
// CLOCK_MONOTONIC time taken just before the write that handed its last byte to the pty; the
// frame's delay is the time its last sample was returned by halvik_daq_read less that. Every frame
// sent is joined by sample index and its first code compared with the raw value read, so a lost,
// repeated or wrongly joined sample cannot pass unnoticed.
// Output: "stream.<name> <value>" lines for scripts/bench.sh.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/emulator_process.h"
#include "../common/send_log.h"
#include "halvik_daq.h"
#include "vx3600/driver/transport.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/opcodes.h"

namespace {

using halvik::bench::readSendLog;
using halvik::bench::SentFrame;

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void sleepUntil(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Run time and voluntary context switches of one thread of this process, as the kernel counts them.
struct ThreadUsage {
  std::int64_t cpuNs = 0;
  std::int64_t wakeups = 0;
};

ThreadUsage threadUsage(pid_t tid) {
  ThreadUsage u;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sched(dir + "/schedstat");
  sched >> u.cpuNs;
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakeups = std::stoll(line.substr(24));
  }
  return u;
}

std::set<pid_t> processThreads() {
  std::set<pid_t> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return tids;
}

ThreadUsage sumUsage(const std::vector<pid_t>& tids) {
  ThreadUsage sum;
  for (pid_t t : tids) {
    const ThreadUsage u = threadUsage(t);
    sum.cpuNs += u.cpuNs;
    sum.wakeups += u.wakeups;
  }
  return sum;
}

struct Options {
  std::string emulator;
  double rateHz = 38400.0;
  double warmupSeconds = 3.0;
  double seconds = 20.0;  // per window
  std::string firmware = "0.17.12";
  std::string dump;  // per-frame CSV of the blocking window: first_index,sent_ns,delay_ms
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: halvik_stream_bench --emulator PATH [--rate HZ] [--warmup S] [--seconds S per window] "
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

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// A thread of this benchmark whose kernel thread id the others can read once it runs.
class BenchThread {
 public:
  template <typename Body>
  explicit BenchThread(Body body) {
    thread_ = std::thread([this, body]() mutable {
      tid_.store(currentTid());
      body();
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~BenchThread() { join(); }
  BenchThread(const BenchThread&) = delete;
  BenchThread& operator=(const BenchThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// The floor: the emulator's stream read through the driver's serial transport, bytes discarded.
class BareReader {
 public:
  BareReader(const std::string& emulatorPath, const Options& o, const std::string& rate)
      : emulator_(emulatorPath, {"--firmware", o.firmware, "--rate", rate}) {
    transport_ = halvik::vx3600::openSerialDevice({emulator_.port(), ""});
    transport_->write(halvik::vx3600::command(halvik::vx3600::kOpStartAcquisition, 1));
    thread_.emplace([this] {
      while (!stop_.load()) bytes_ += transport_->read().size();
    });
  }
  ~BareReader() { finish(); }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;

  void finish() {
    stop_ = true;
    if (thread_) thread_->join();
    if (transport_) transport_->write(halvik::vx3600::command(halvik::vx3600::kOpStopAcquisition, 2));
    transport_.reset();
    emulator_.stop();
  }
  pid_t tid() const { return thread_->tid(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  halvik::bench::EmulatorProcess emulator_;
  std::unique_ptr<halvik::vx3600::Transport> transport_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::optional<BenchThread> thread_;
};

// The same road without the SDK: a thread of this process writes a 140-byte message stamped with
// CLOCK_MONOTONIC into a pseudo-terminal every 10 ms (sparse, so that it hardly competes with the
// SDK), another polls the other side and notes how long each message took. On a loaded machine
// this is the floor under the delays measured through the SDK (the kernel's pty hand-over and the
// scheduler's wake-ups).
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
    writer_.emplace([this] { write(); });
    reader_.emplace([this] { read(); });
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
    if (writer_) writer_->join();
    if (reader_) reader_->join();
  }
  std::vector<pid_t> tids() const { return {writer_->tid(), reader_->tid()}; }
  // Delays of the messages sent between `from` and `to` (CLOCK_MONOTONIC ns), sorted, in ms.
  std::vector<double> delaysMs(std::int64_t from, std::int64_t to) const {
    std::vector<double> out;
    for (const auto& [sent, delay] : samples_) {
      if (sent >= from && sent <= to) out.push_back(static_cast<double>(delay) / 1e6);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::size_t kMessage = 140;
  static constexpr std::int64_t kPeriodNs = 10000000;

  void write() {
    std::int64_t target = monotonicNs();
    std::uint8_t message[kMessage] = {};
    std::vector<std::uint8_t> backlog;
    while (!stop_) {
      target += kPeriodNs;
      sleepUntil(target);
      const std::int64_t now = monotonicNs();
      std::memcpy(message, &now, sizeof now);
      // What a full pty does not take now goes first next time, so messages stay whole.
      backlog.insert(backlog.end(), message, message + kMessage);
      const ssize_t n = ::write(master_, backlog.data(), backlog.size());
      if (n > 0) backlog.erase(backlog.begin(), backlog.begin() + n);
      if (now > target + 100000000) target = now;  // do not burst after a long stall
    }
  }

  void read() {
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
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<std::int64_t, std::int64_t>> samples_;  // reader thread until finish()
  std::optional<BenchThread> writer_;
  std::optional<BenchThread> reader_;
};

// One read that returned records: which sample indices, and when.
struct ReadEvent {
  std::uint64_t first;
  std::uint32_t count;
  std::int64_t ns;
};

// What one window measured: CPU and wake-ups of the SDK's threads, the caller and the floor.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  ThreadUsage sdk;
  ThreadUsage caller;
  ThreadUsage floor;
  std::int64_t callerInCallsNs = 0;  // the 10 ms caller's CPU inside SDK calls (a blocking caller is all call)
  std::uint64_t reads = 0;            // calls that returned records

  double seconds() const { return static_cast<double>(end - start) / 1e9; }
  double share(std::int64_t ns) const { return seconds() > 0 ? static_cast<double>(ns) / 1e9 / seconds() : 0.0; }
  double perSecond(std::int64_t n) const { return seconds() > 0 ? static_cast<double>(n) / seconds() : 0.0; }
};

class WindowMeter {
 public:
  WindowMeter(std::vector<pid_t> sdk, pid_t caller, pid_t floor) : sdk_(std::move(sdk)), caller_(caller), floor_(floor) {}
  void begin(Window& w) {
    w.start = monotonicNs();
    at_ = snapshot();
  }
  void end(Window& w) {
    const auto now = snapshot();
    w.end = monotonicNs();
    w.sdk = minus(now[0], at_[0]);
    w.caller = minus(now[1], at_[1]);
    w.floor = minus(now[2], at_[2]);
  }

 private:
  static ThreadUsage minus(ThreadUsage a, ThreadUsage b) {
    return {a.cpuNs - b.cpuNs, a.wakeups - b.wakeups};
  }
  std::array<ThreadUsage, 3> snapshot() const {
    return {sumUsage(sdk_), threadUsage(caller_), threadUsage(floor_)};
  }
  std::vector<pid_t> sdk_;
  pid_t caller_;
  pid_t floor_;
  std::array<ThreadUsage, 3> at_{};
};

constexpr std::int64_t kTailNs = 500000000;
constexpr std::int64_t kPollPeriodNs = 10000000;
constexpr std::uint32_t kBatch = 8192;

struct Received {
  std::vector<std::int32_t> raws;
  std::vector<ReadEvent> reads;
  std::uint64_t gapFlags = 0;

  void take(const std::int32_t* raw, const std::uint32_t* flags, std::uint32_t n, std::int64_t ns) {
    reads.push_back(ReadEvent{raws.size(), n, ns});
    for (std::uint32_t i = 0; i < n; ++i) {
      raws.push_back(raw[i]);
      if (flags[i] & 0x02u) ++gapFlags;
    }
  }
};

// Every 10 ms: read_arrays with time-out 0 until the buffer is empty.
void pollEvery10ms(HalvikDaqHandle handle, std::int64_t until, Received& got, Window* w, WindowMeter& meter) {
  std::vector<double> times(kBatch), values(kBatch);
  std::vector<std::int32_t> raw(kBatch);
  std::vector<std::uint32_t> flags(kBatch);
  if (w) meter.begin(*w);
  std::int64_t next = monotonicNs();
  while (monotonicNs() < until) {
    next += kPollPeriodNs;
    sleepUntil(next);
    for (;;) {
      std::uint32_t n = 0;
      const std::int64_t before = threadCpuNs();
      check(halvik_daq_read_arrays(handle, times.data(), values.data(), raw.data(), flags.data(), kBatch, &n, 0),
            "halvik_daq_read_arrays");
      if (w) w->callerInCallsNs += threadCpuNs() - before;
      if (n > 0) {
        got.take(raw.data(), flags.data(), n, monotonicNs());
        if (w) ++w->reads;
      }
      if (n < kBatch) break;
    }
  }
  if (w) meter.end(*w);
}

// Blocks in halvik_daq_read for every batch.
void blockForEachBatch(HalvikDaqHandle handle, std::int64_t until, Received& got, Window* w, WindowMeter& meter) {
  std::vector<HalvikDaqSample> buffer(kBatch);
  std::vector<std::int32_t> raw(kBatch);
  std::vector<std::uint32_t> flags(kBatch);
  if (w) meter.begin(*w);
  while (monotonicNs() < until) {
    std::uint32_t n = 0;
    check(halvik_daq_read(handle, buffer.data(), kBatch, &n, 200), "halvik_daq_read");
    const std::int64_t now = monotonicNs();
    if (n == 0) continue;
    for (std::uint32_t i = 0; i < n; ++i) {
      raw[i] = buffer[i].raw;
      flags[i] = buffer[i].flags;
    }
    got.take(raw.data(), flags.data(), n, now);
    if (w) ++w->reads;
  }
  if (w) meter.end(*w);
}

void printWindow(const char* name, const Window& w) {
  std::printf("stream.%s.window_s %.3f\n", name, w.seconds());
  std::printf("stream.%s.reader_share_of_core %.5f\n", name, w.share(w.sdk.cpuNs));
  std::printf("stream.%s.reader_wakeups_per_s %.0f\n", name, w.perSecond(w.sdk.wakeups));
  std::printf("stream.%s.caller_thread_share_of_core %.5f\n", name, w.share(w.caller.cpuNs));
  std::printf("stream.%s.caller_wakeups_per_s %.0f\n", name, w.perSecond(w.caller.wakeups));
  if (w.callerInCallsNs > 0) {
    std::printf("stream.%s.caller_in_calls_share_of_core %.5f\n", name, w.share(w.callerInCallsNs));
  }
  std::printf("stream.%s.reads_per_s %.1f\n", name, w.perSecond(static_cast<std::int64_t>(w.reads)));
  std::printf("stream.%s.floor_share_of_core %.5f\n", name, w.share(w.floor.cpuNs));
  std::printf("stream.%s.floor_wakeups_per_s %.0f\n", name, w.perSecond(w.floor.wakeups));
}

int run(const Options& o) {
  char pattern[] = "/tmp/halvik-stream-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(pattern);
  const std::filesystem::path sendLog = dir / "send.csv";

  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", o.rateHz);
  halvik::bench::EmulatorProcess emulator(
      o.emulator, {"--firmware", o.firmware, "--rate", rate, "--send-log", sendLog.string()});
  BareReader bare(o.emulator, o, rate);
  PtyProbe probe;

  HalvikDaqHandle handle = nullptr;
  check(halvik_daq_open(emulator.port().c_str(), &handle), "halvik_daq_open");
  Received got;
  HalvikDaqStats stats{};
  Window every10ms;
  Window blocking;
  try {
    check(halvik_daq_set_sample_rate(handle, o.rateHz), "halvik_daq_set_sample_rate");
    const auto expected = static_cast<std::size_t>(o.rateHz * (o.warmupSeconds + 2 * o.seconds + 2.0));
    got.raws.reserve(expected);
    got.reads.reserve(expected / 8);

    const std::set<pid_t> before = processThreads();
    check(halvik_daq_start(handle), "halvik_daq_start");
    std::vector<pid_t> sdkThreads;
    for (pid_t t : processThreads()) {
      if (!before.contains(t)) sdkThreads.push_back(t);
    }
    if (sdkThreads.empty()) throw std::runtime_error("halvik_daq_start started no thread");
    WindowMeter meter(sdkThreads, currentTid(), bare.tid());

    const std::int64_t started = monotonicNs();
    const auto warmupEnd = started + static_cast<std::int64_t>(o.warmupSeconds * 1e9);
    const auto window = static_cast<std::int64_t>(o.seconds * 1e9);
    blockForEachBatch(handle, warmupEnd, got, nullptr, meter);
    pollEvery10ms(handle, warmupEnd + window, got, &every10ms, meter);
    blockForEachBatch(handle, warmupEnd + 2 * window, got, &blocking, meter);
    // Frames sent late in the last window get their chance to arrive.
    blockForEachBatch(handle, warmupEnd + 2 * window + kTailNs, got, nullptr, meter);
    check(halvik_daq_get_stats(handle, &stats), "halvik_daq_get_stats");
    check(halvik_daq_stop(handle), "halvik_daq_stop");
  } catch (...) {
    halvik_daq_close(handle);
    throw;
  }
  halvik_daq_close(handle);
  emulator.stop();
  probe.finish();
  bare.finish();
  const std::vector<double> probeDelays = probe.delaysMs(blocking.start, blocking.end);

  // Every frame sent before the end of the last window must have been read once, in order.
  const std::vector<SentFrame> sent = readSendLog(sendLog);
  std::vector<double> delaysMs;
  std::ofstream dump;
  if (!o.dump.empty()) dump.open(o.dump);
  std::uint64_t mismatches = 0;
  std::uint64_t unread = 0;
  std::uint64_t checked = 0;
  for (const SentFrame& f : sent) {
    if (f.ns > blocking.end || f.count == 0) continue;
    const std::uint64_t last = f.firstIndex + f.count - 1;
    if (last >= got.raws.size()) {
      ++unread;
      continue;
    }
    ++checked;
    if (got.raws[f.firstIndex] != f.firstCode) ++mismatches;
    if (f.ns < blocking.start) continue;
    // The read that returned the frame's last sample.
    const auto it = std::upper_bound(got.reads.begin(), got.reads.end(), last,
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
  std::printf("stream.floor_bytes %" PRIu64 "\n", bare.bytes());
  printWindow("every10ms", every10ms);
  printWindow("blocking", blocking);
  std::printf("stream.samples_received %" PRIu64 "\n", static_cast<std::uint64_t>(stats.samples_received));
  std::printf("stream.samples_dropped %" PRIu64 "\n", static_cast<std::uint64_t>(stats.samples_dropped));
  std::printf("stream.samples_read %zu\n", got.raws.size());
  std::printf("stream.gap_flags %" PRIu64 "\n", got.gapFlags);
  std::printf("stream.frames_checked %" PRIu64 "\n", checked);
  std::printf("stream.frames_unread %" PRIu64 "\n", unread);
  std::printf("stream.join_mismatches %" PRIu64 "\n", mismatches);
  std::printf("stream.frames_joined %zu\n", delaysMs.size());
  std::printf("stream.delay_p50_ms %.3f\n", percentile(delaysMs, 0.50));
  std::printf("stream.delay_p99_ms %.3f\n", percentile(delaysMs, 0.99));
  std::printf("stream.delay_max_ms %.3f\n", delaysMs.empty() ? 0.0 : delaysMs.back());
  std::printf("stream.pty_probe_messages %zu\n", probeDelays.size());
  std::printf("stream.pty_probe_p50_ms %.3f\n", percentile(probeDelays, 0.50));
  std::printf("stream.pty_probe_p99_ms %.3f\n", percentile(probeDelays, 0.99));
  std::printf("stream.pty_probe_max_ms %.3f\n", probeDelays.empty() ? 0.0 : probeDelays.back());
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("stream.load_average_1min %.2f\n", load[0]);
  const bool sound = !delaysMs.empty() && checked > 0 && mismatches == 0 && unread == 0 && stats.samples_dropped == 0 &&
                     got.gapFlags == 0;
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
