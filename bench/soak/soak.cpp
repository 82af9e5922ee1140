// Soak test over the C interface: streams 38400 Hz from the vx3600-emu program for MINUTES while
// two threads read, a third changes the scaling mode and takes tares, and the main thread injects
// a stall or a disappearance of the instrument now and then, each followed by a recovery (stop and
// start after a stall, close and open after a disappearance).
//
// Reports the samples received, the samples lost outside the injected faults (ring overflows,
// records flagged as following a gap, reader failures and emulator-side losses that no injected
// fault explains; must be 0), every status seen with its count and first text, and the resident
// memory after warm-up and at the end. Exit status 0 when nothing was lost and memory did not grow.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/emulator_process.h"
#include "halvik_daq.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRateHz = 38400.0;
// A stall longer than the driver's 5 s watchdog fails the reader; a short one only delays.
constexpr int kLongStallMs = 6000;
constexpr int kShortStallMs = 1500;
constexpr int kDisappearMs = 2500;
// After a recovery, failures and gaps still belong to the fault for this long.
constexpr auto kSettle = 2s;
// A tare or a change of the scale in force empties the buffer by design; the discontinuity flag it
// leaves on the next stored record reaches a reader within this long.
constexpr auto kDiscardSettle = 1s;
// Allowance for allocator noise when judging memory growth after warm-up.
constexpr long kRssAllowanceKiB = 1024;

struct Options {
  std::string emulator;
  double minutes = 1.0;
  double faultEverySeconds = 60.0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: halvik_soak --emulator PATH --minutes M [--fault-every SECONDS]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--emulator") o.emulator = v;
    else if (a == "--minutes") o.minutes = std::stod(v);
    else if (a == "--fault-every") o.faultEverySeconds = std::stod(v);
    else usage();
  }
  if (o.emulator.empty() || o.minutes <= 0 || o.faultEverySeconds < 15) usage();
  return o;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Every status a C call returned, by call and status, with the first failure text.
class StatusBook {
 public:
  void note(const std::string& call, HalvikDaqStatus status, bool duringFault) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[{call, status}];
    ++e.count;
    if (status != HALVIK_DAQ_OK) {
      if (e.text.empty()) e.text = halvik_daq_last_error();
      if (duringFault) {
        ++e.duringFault;
      }
    }
  }

  // Failures outside fault windows, of the calls that must not fail while the instrument is healthy.
  std::uint64_t unexplained(const std::vector<std::string>& calls) const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& [key, e] : entries_) {
      if (key.second == HALVIK_DAQ_OK) continue;
      if (std::find(calls.begin(), calls.end(), key.first) == calls.end()) continue;
      n += e.count - e.duringFault;
    }
    return n;
  }

  void print() const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, e] : entries_) {
      std::printf("  %-28s %4d  %10" PRIu64 " calls", key.first.c_str(), key.second, e.count);
      if (key.second != HALVIK_DAQ_OK) {
        std::printf(" (%" PRIu64 " in fault windows)  \"%s\"", e.duringFault, e.text.c_str());
      }
      std::printf("\n");
    }
  }

 private:
  struct Entry {
    std::uint64_t count = 0;
    std::uint64_t duringFault = 0;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, HalvikDaqStatus>, Entry> entries_;
};

class Soak {
 public:
  explicit Soak(Options options) : options_(std::move(options)) {}

  int run();

 private:
  bool inFault() const { return faultActive_.load() || Clock::now() < faultEnds_.load(); }

  HalvikDaqStatus call(const char* name, HalvikDaqStatus status) {
    book_.note(name, status, inFault());
    return status;
  }

  void readerThread();
  void controlThread();
  bool openSession(const std::string& port);
  void closeSession();
  void collectStats();
  void injectStall(int ms);
  void injectDisappearance();

  Options options_;
  std::unique_ptr<halvik::bench::EmulatorProcess> emulator_;
  std::string link_;
  StatusBook book_;

  // Readers and the control thread hold it shared for every call; close and open hold it alone.
  std::shared_mutex handleMutex_;
  HalvikDaqHandle handle_ = nullptr;

  std::atomic<bool> done_{false};
  std::atomic<bool> instrumentLost_{false};
  // Set while close and open wait for the handle: the readers then stay away from the shared lock,
  // which would otherwise never come free for the exclusive one.
  std::atomic<bool> exclusiveWanted_{false};
  std::atomic<bool> faultActive_{false};
  std::atomic<Clock::time_point> faultEnds_{Clock::time_point{}};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> gapsOutsideFaults_{0};
  std::atomic<std::uint64_t> gapsInFaults_{0};
  std::atomic<std::uint64_t> gapsAfterDiscards_{0};
  std::atomic<Clock::time_point> discardEnds_{Clock::time_point{}};
  std::uint64_t stored_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t invalid_ = 0;
  std::uint64_t stalls_ = 0;
  std::uint64_t disappearances_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t reopens_ = 0;
  std::uint64_t startRetries_ = 0;
  std::atomic<std::uint64_t> tares_{0};
  std::atomic<std::uint64_t> modeChanges_{0};
};

void Soak::readerThread() {
  std::vector<HalvikDaqSample> buffer(4096);
  while (!done_) {
    if (exclusiveWanted_) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    std::shared_lock lock(handleMutex_);
    if (handle_ == nullptr) {
      lock.unlock();
      std::this_thread::sleep_for(20ms);
      continue;
    }
    std::uint32_t n = 0;
    const HalvikDaqStatus st =
        call("halvik_daq_read", halvik_daq_read(handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &n, 100));
    lock.unlock();
    if (st != HALVIK_DAQ_OK) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    delivered_ += n;
    const bool fault = inFault();
    for (std::uint32_t i = 0; i < n; ++i) {
      if ((buffer[i].flags & 0x02u) == 0) continue;
      if (fault) {
        ++gapsInFaults_;
      } else if (Clock::now() < discardEnds_.load()) {
        ++gapsAfterDiscards_;
      } else {
        ++gapsOutsideFaults_;
      }
    }
  }
}

void Soak::controlThread() {
  // Auto, nameplate, raw, and portable calibration, which the emulator has none of (refused).
  const HalvikDaqScalingMode modes[] = {HALVIK_DAQ_SCALING_NAMEPLATE, HALVIK_DAQ_SCALING_RAW,
                                        HALVIK_DAQ_SCALING_AUTO, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION};
  std::size_t step = 0;
  auto next = Clock::now() + 3s;
  while (!done_) {
    std::this_thread::sleep_for(50ms);
    if (Clock::now() < next) continue;
    next = Clock::now() + 4s;
    if (exclusiveWanted_) continue;
    std::shared_lock lock(handleMutex_);
    if (handle_ == nullptr) continue;
    if (step % 3 == 2) {
      // Alternately the newest value and a 0.3 s mean.
      double offset = 0.0;
      call("halvik_daq_tare", halvik_daq_tare(handle_, (step / 3) % 2 == 0 ? 0.0 : 0.3, &offset));
      discardEnds_ = Clock::now() + kDiscardSettle;
      ++tares_;
    } else {
      call("halvik_daq_set_scaling_mode", halvik_daq_set_scaling_mode(handle_, modes[(step / 3 * 2 + step % 3) % 4]));
      discardEnds_ = Clock::now() + kDiscardSettle;
      HalvikDaqScalingMode inForce{};
      call("halvik_daq_get_scaling_mode", halvik_daq_get_scaling_mode(handle_, &inForce));
      ++modeChanges_;
    }
    ++step;
  }
}

bool Soak::openSession(const std::string& port) {
  // The new port may take a moment to appear behind the link.
  for (int attempt = 0; attempt < 20; ++attempt) {
    HalvikDaqHandle h = nullptr;
    if (call("halvik_daq_open", halvik_daq_open(port.c_str(), &h)) == HALVIK_DAQ_OK) {
      if (call("halvik_daq_set_sample_rate", halvik_daq_set_sample_rate(h, kRateHz)) == HALVIK_DAQ_OK &&
          call("halvik_daq_start", halvik_daq_start(h)) == HALVIK_DAQ_OK) {
        exclusiveWanted_ = true;
        std::unique_lock lock(handleMutex_);
        handle_ = h;
        exclusiveWanted_ = false;
        return true;
      }
      ++startRetries_;
      halvik_daq_close(h);
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

void Soak::collectStats() {
  HalvikDaqStats stats{};
  if (call("halvik_daq_get_stats", halvik_daq_get_stats(handle_, &stats)) != HALVIK_DAQ_OK) return;
  stored_ += stats.samples_received;
  dropped_ += stats.samples_dropped;
  invalid_ += stats.samples_invalid;
}

void Soak::closeSession() {
  exclusiveWanted_ = true;
  std::unique_lock lock(handleMutex_);
  if (handle_ != nullptr) {
    collectStats();
    halvik_daq_close(handle_);
    handle_ = nullptr;
  }
  exclusiveWanted_ = false;
}

void Soak::injectStall(int ms) {
  faultActive_ = true;
  emulator_->send("stall:" + std::to_string(ms));
  emulator_->waitFor("applied: ", 2s);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms + 500));
  {
    std::shared_lock lock(handleMutex_);
    // Counters restart with the next start: take them first.
    collectStats();
    call("halvik_daq_stop", halvik_daq_stop(handle_));
    // As an application would: a start that fails is tried again (each failure is in the book).
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (call("halvik_daq_start", halvik_daq_start(handle_)) == HALVIK_DAQ_OK) break;
      ++startRetries_;
      std::this_thread::sleep_for(200ms);
    }
  }
  ++stalls_;
  ++restarts_;
  faultEnds_ = Clock::now() + kSettle;
  faultActive_ = false;
}

void Soak::injectDisappearance() {
  faultActive_ = true;
  emulator_->send("disappear:" + std::to_string(kDisappearMs));
  emulator_->waitFor("applied: disappear", 2s);
  const auto port = emulator_->waitFor("port: ", std::chrono::milliseconds(kDisappearMs + 10000));
  closeSession();
  if (!port || !openSession(link_)) {
    std::fprintf(stderr, "halvik_soak: the instrument did not come back\n");
    instrumentLost_ = true;
    done_ = true;
  }
  ++disappearances_;
  ++reopens_;
  faultEnds_ = Clock::now() + kSettle;
  faultActive_ = false;
}

int Soak::run() {
  char pattern[] = "/tmp/halvik-soak-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(pattern);
  link_ = (dir / "port").string();
  emulator_ = std::make_unique<halvik::bench::EmulatorProcess>(
      options_.emulator, std::vector<std::string>{"--rate", "38400", "--link", link_, "--control"});
  if (!openSession(link_)) throw std::runtime_error("cannot open the emulated instrument");

  const auto started = Clock::now();
  const auto end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.minutes * 60.0));
  // Warm-up: a tenth of the run, at least a minute (or the whole run when shorter).
  const auto warmup = std::min(end, started + std::max<Clock::duration>(60s, (end - started) / 10));

  std::vector<std::thread> threads;
  threads.emplace_back([this] { readerThread(); });
  threads.emplace_back([this] { readerThread(); });
  threads.emplace_back([this] { controlThread(); });

  long rssWarm = 0;
  long rssMin = 0;
  long rssMax = 0;
  auto nextFault = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.faultEverySeconds));
  auto nextRss = warmup;
  std::uint64_t faultNumber = 0;
  while (!done_ && Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    const auto now = Clock::now();
    if (now >= nextRss) {
      const long rss = residentKiB();
      if (rssWarm == 0) rssWarm = rssMin = rssMax = rss;
      rssMin = std::min(rssMin, rss);
      rssMax = std::max(rssMax, rss);
      nextRss = now + 10s;
    }
    if (now >= nextFault && now + 20s < end) {
      // Long stall, disappearance, short stall, disappearance, ...
      switch (faultNumber++ % 4) {
        case 0: injectStall(kLongStallMs); break;
        case 2: injectStall(kShortStallMs); break;
        default: injectDisappearance(); break;
      }
      nextFault = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.faultEverySeconds));
    }
  }
  // Leave time for the last fault to settle before judging.
  while (Clock::now() < faultEnds_.load()) std::this_thread::sleep_for(100ms);
  done_ = true;
  for (std::thread& t : threads) t.join();
  const long rssEnd = residentKiB();
  if (rssWarm == 0) rssWarm = rssMin = rssMax = rssEnd;
  closeSession();

  emulator_->send("stats");
  const auto emulatorStats = emulator_->waitFor("stats: ", 5s);
  std::uint64_t framesSent = 0;
  std::uint64_t framesLost = 0;
  std::uint64_t samplesTaken = 0;
  if (emulatorStats) {
    std::sscanf(emulatorStats->c_str(), "frames-sent %" SCNu64 " frames-lost %" SCNu64 " samples-taken %" SCNu64,
                &framesSent, &framesLost, &samplesTaken);
  }
  emulator_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
  // No fault drops frames on the emulator's side, so any frame it lost went over its output limit.
  const std::uint64_t unexplainedFailures =
      book_.unexplained({"halvik_daq_read", "halvik_daq_start", "halvik_daq_open", "halvik_daq_get_stats",
                         "halvik_daq_stop", "halvik_daq_tare", "halvik_daq_get_scaling_mode"});
  const std::uint64_t lostOutsideFaults = dropped_ + gapsOutsideFaults_ + framesLost * 15;
  const long growth = rssEnd - rssWarm;

  std::printf("soak: %.1f min at %.0f Hz (electrical frames), 2 reader threads, 1 control thread\n", minutes, kRateHz);
  std::printf("faults injected: %" PRIu64 " stalls (%d ms and %d ms alternately), %" PRIu64
              " disappearances (%d ms); recoveries: %" PRIu64 " stop/start, %" PRIu64 " close/open\n",
              stalls_, kLongStallMs, kShortStallMs, disappearances_, kDisappearMs, restarts_, reopens_);
  std::printf("recovery steps that had to be repeated (a start or open that failed): %" PRIu64 "\n", startRetries_);
  std::printf("control: %" PRIu64 " scaling-mode changes, %" PRIu64 " tares\n", modeChanges_.load(), tares_.load());
  std::printf("samples stored by the session: %" PRIu64 " (invalid %" PRIu64 ")\n", stored_, invalid_);
  std::printf("samples delivered to the readers: %" PRIu64 " (the rest were discarded by tares and scale changes)\n",
              delivered_.load());
  std::printf("emulator: %" PRIu64 " frames sent, %" PRIu64 " lost, %" PRIu64 " samples taken\n", framesSent,
              framesLost, samplesTaken);
  std::printf("gap flags: %" PRIu64 " in fault windows, %" PRIu64 " after tares and scale changes (buffer emptied by "
              "design), %" PRIu64 " outside\n",
              gapsInFaults_.load(), gapsAfterDiscards_.load(), gapsOutsideFaults_.load());
  std::printf("ring overflows: %" PRIu64 " samples\n", dropped_);
  std::printf("samples lost outside injected faults: %" PRIu64 "\n", lostOutsideFaults);
  std::printf("failures outside fault windows (read, start, stop, open, stats, tare, mode query): %" PRIu64 "\n",
              unexplainedFailures);
  std::printf("statuses seen (call, status, count):\n");
  book_.print();
  std::printf("resident memory: %ld KiB after warm-up, %ld KiB at the end (min %ld, max %ld after warm-up), "
              "growth %+ld KiB\n",
              rssWarm, rssEnd, rssMin, rssMax, growth);
  const bool ok = lostOutsideFaults == 0 && unexplainedFailures == 0 && growth <= kRssAllowanceKiB && !instrumentLost_;
  std::printf("result: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Soak soak(parse(argc, argv));
    return soak.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvik_soak: %s\n", e.what());
    return 1;
  }
}
