/*
 * Runs one instrument's acquisition on a thread of its own. The thread starts the session, reads
 * samples in batches, cuts them to the recording's limits, pushes them onto the shared queue and
 * polls the session's statistics. Other threads follow it through progress(), which reads atomic
 * counters and the live statistics kept behind a mutex. start() must come before join(); the
 * destructor joins, because the thread uses this object.
 */
#include "instrument_reader.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace cli {
namespace {

// Each read asks for at most this many samples and waits at most kReadTimeoutMs for them.
constexpr std::uint32_t kReadMax = 16384;
constexpr std::uint32_t kReadTimeoutMs = 100;
// Reading after a short pause gathers a few packets per call: far fewer calls at high rates, and
// the SDK's buffer (HALVIK_DAQ_BUFFER_CAPACITY, seconds at the highest rate) never comes close.
constexpr auto kReadPause = std::chrono::milliseconds(25);
constexpr auto kStatsInterval = std::chrono::milliseconds(250);

double seconds(InstrumentReader::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

InstrumentReader::InstrumentReader(std::size_t index, HalvikDaqHandle handle, BatchQueue& queue, RecordingLimits limits)
    : index_(index), handle_(handle), queue_(queue), limits_(limits) {}

InstrumentReader::~InstrumentReader() { join(); }

void InstrumentReader::start(Clock::time_point origin, const std::atomic<bool>& stopRequested) {
  // stopRequested is captured by reference, so it must outlive the thread.
  thread_ = std::thread([this, origin, &stopRequested] { run(origin, stopRequested); });
}

void InstrumentReader::join() {
  if (thread_.joinable()) thread_.join();
}

InstrumentReader::Progress InstrumentReader::progress() const {
  Progress p;
  {
    std::lock_guard lock(liveMutex_);
    p.stats = live_;
  }
  p.stats.samplesLostByRecorder = lost_.load();
  p.stats.samplesAfterEnd = afterEnd_.load();
  p.samplesRead = read_.load();
  p.started = started_.load();
  p.finished = finished_.load();
  p.failed = failed_.load();
  return p;
}

bool InstrumentReader::fail(const char* action, HalvikDaqStatus status) {
  // The text first: it belongs to this thread's last call.
  const char* text = halvik_daq_last_error();
  // Only the first failure is kept; later failures still set failed_.
  if (outcome_.failure == HALVIK_DAQ_OK) {
    outcome_.failure = status;
    outcome_.failedAction = action;
    outcome_.failureText = text;
  }
  failed_.store(true);
  return false;
}

void InstrumentReader::pollStats() {
  HalvikDaqStats s{};
  const HalvikDaqStatus st = halvik_daq_get_stats(handle_, &s);
  nextStatsPoll_ = Clock::now() + kStatsInterval;
  if (st != HALVIK_DAQ_OK) {
    fail("reading the statistics", st);
    return;
  }
  std::lock_guard lock(liveMutex_);
  live_.samplesReceived = s.samples_received;
  live_.samplesDropped = s.samples_dropped;
  live_.samplesInvalid = s.samples_invalid;
}

bool InstrumentReader::take(SampleBatch& batch, std::size_t n, bool acquisitionStopped) {
  // The samples kept so far. For example, a limit of 1000 with 900 taken and n = 250 keeps 100 and
  // reaches the end, adding 150 to afterEnd_ and 250 to read_.
  const std::uint64_t taken = read_.load() - afterEnd_.load();
  std::size_t keep = n;
  if (limits_.samples) keep = static_cast<std::size_t>(std::min<std::uint64_t>(keep, *limits_.samples - taken));
  if (limits_.seconds) {
    // The time limit is compared with the session's own times, before offset_ is added below, and
    // it cuts the batch at the first sample at or past the limit.
    const auto end = std::find_if(batch.times.begin(), batch.times.begin() + static_cast<std::ptrdiff_t>(keep),
                                  [&](double t) { return t >= *limits_.seconds; });
    keep = static_cast<std::size_t>(end - batch.times.begin());
  }
  const bool reachedEnd = keep < n || (limits_.samples && taken + keep >= *limits_.samples);
  afterEnd_.fetch_add(n - keep);
  read_.fetch_add(n);
  // When nothing is kept, no batch is queued and pendingLost_ carries over.
  if (keep == 0) return reachedEnd;

  batch.resize(keep);
  for (double& t : batch.times) t += offset_;
  batch.lostBefore = pendingLost_;
  // Samples dropped earlier are reported with the next batch that gets queued: as lostBefore, and
  // as a discontinuity flag on its first sample.
  if (pendingLost_ > 0) batch.flags[0] |= HALVIK_DAQ_FLAG_DISCONTINUITY;
  // While acquisition runs, a full queue drops the batch rather than hold up the read loop.
  const bool queued = acquisitionStopped ? queue_.push(std::move(batch)) : queue_.tryPush(std::move(batch));
  if (queued) {
    pendingLost_ = 0;
  } else {
    pendingLost_ += keep;
    lost_.fetch_add(keep);
  }
  return reachedEnd;
}

void InstrumentReader::run(Clock::time_point origin, const std::atomic<bool>& stopRequested) noexcept {
  const Clock::time_point before = Clock::now();
  const HalvikDaqStatus started = halvik_daq_start(handle_);
  const Clock::time_point after = Clock::now();
  if (started != HALVIK_DAQ_OK) {
    fail("starting acquisition", started);
    finished_.store(true);
    return;
  }
  // The session's time 0 lies within the start call: take its middle, and keep the call's
  // length as the uncertainty of the offset.
  offset_ = seconds(before - origin) + seconds(after - before) / 2;
  {
    std::lock_guard lock(liveMutex_);
    // For example, a start call begun 2.000 s after origin that lasts 0.010 s gives an offset of
    // 2.005 s.
    live_.timeOffsetSeconds = offset_;
    live_.startCallSeconds = seconds(after - before);
  }
  started_.store(true);

  auto readInto = [&](SampleBatch& batch, std::uint32_t& n, std::uint32_t timeoutMs) {
    batch.instrument = index_;
    // The batch is sized for a full read each time; take() later shrinks it to the samples kept.
    batch.resize(kReadMax);
    return halvik_daq_read_arrays(handle_, batch.times.data(), batch.values.data(), batch.raw.data(),
                                  batch.flags.data(), kReadMax, &n, timeoutMs);
  };

  try {
    while (!ended_ && !stopRequested.load()) {
      SampleBatch batch;
      std::uint32_t n = 0;
      const HalvikDaqStatus st = readInto(batch, n, kReadTimeoutMs);
      if (st != HALVIK_DAQ_OK) {
        fail("reading samples", st);
        break;
      }
      if (n > 0) ended_ = take(batch, n, false);
      if (Clock::now() >= nextStatsPoll_) pollStats();
      // Only a short read pauses, since a full read may leave more samples waiting.
      if (n < kReadMax && !ended_) std::this_thread::sleep_for(kReadPause);
    }

    // Stop, then deliver what the session still holds: it can no longer be overwritten, so
    // from here the reader may wait for room in the queue.
    const HalvikDaqStatus stopped = halvik_daq_stop(handle_);
    if (stopped != HALVIK_DAQ_OK) fail("stopping acquisition", stopped);
    for (;;) {
      SampleBatch batch;
      std::uint32_t n = 0;
      const HalvikDaqStatus st = readInto(batch, n, 0);
      if (st == HALVIK_DAQ_ERROR_INVALID_STATE) break;  // stopped and empty
      if (st != HALVIK_DAQ_OK) {
        fail("reading samples", st);
        break;
      }
      if (n == 0) break;
      // Past the end, drained samples are only counted and never queued.
      if (ended_) {
        afterEnd_.fetch_add(n);
        read_.fetch_add(n);
      } else {
        ended_ = take(batch, n, true);
      }
    }
  } catch (const std::exception&) {
    // Only allocation can throw here: end this instrument's recording as a failure.
    if (outcome_.failure == HALVIK_DAQ_OK) {
      outcome_.failure = HALVIK_DAQ_ERROR_UNKNOWN;
      outcome_.failedAction = "recording";
      outcome_.failureText = "out of memory";
    }
    // The session is stopped here too, whether or not the stop above was reached, and the status
    // of this call is ignored.
    halvik_daq_stop(handle_);
  }

  // This last poll follows the stop. progress() then adds the loss and after-end counts to the
  // stats kept in outcome_.
  pollStats();
  outcome_.stats = progress().stats;
  // finished_ is set last, after outcome_ is filled in.
  finished_.store(true);
}

}  // namespace cli
