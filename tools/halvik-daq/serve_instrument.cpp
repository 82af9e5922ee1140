/*
 * Drives one instrument for the live page on a worker thread. run() starts acquisition, then
 * loops: it handles queued page requests, reads samples into the plot trace and figures, advances
 * a tare and feeds an optional recording. Other threads call submit(), which queues a request
 * under requestsMutex_ and wakes the worker, and view(), which copies the shared view under
 * viewMutex_. The methods run() calls use tare_, recording_ and acquiring_ without a lock. start()
 * launches the worker. stop(), which the destructor also runs, makes run() wind down and then
 * joins it.
 */
#include "serve_instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "cli.h"
#include "instrument.h"
#include "meanings.h"
#include "serve_files.h"

namespace cli {
namespace {

// The buffer size and the most samples one read may return; a full read loops again at once.
constexpr std::uint32_t kReadMax = 16384;
constexpr std::uint32_t kReadTimeoutMs = 100;
// As the recorder's readers: a short pause gathers a few packets per read.
constexpr auto kReadPause = std::chrono::milliseconds(25);
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr auto kStatsInterval = std::chrono::milliseconds(250);
// A tare averages this much of the signal (at least one valid sample), and gives up after the
// grace period without one.
constexpr double kTareSeconds = 0.1;
constexpr auto kTareGrace = std::chrono::seconds(2);
// Requests beyond this wait for none: pages send one per click, a flood is refused.
constexpr std::size_t kMaxWaitingRequests = 32;

double seconds(ServedInstrument::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The page's text for a failed call: what was done, the status, the library's text and its
// meaning. Right after the call, on the same thread.
std::string failureText(const std::string& action, HalvikDaqStatus status) {
  const std::string text = halvik_daq_last_error();
  return action + " failed (" + statusName(status) + "): " + text + "\nmeaning: " + meaningOf(text, status);
}

// Replaces the value of an attribute with that name, or appends one, so each name appears once.
void setAttribute(std::vector<Attribute>& attributes, const std::string& name, AttributeValue value) {
  for (Attribute& a : attributes) {
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back({name, std::move(value)});
}

}  // namespace

// The column width is plotSeconds / plotColumns: 10 s over 500 columns gives 0.02 s per column.
ServedInstrument::ServedInstrument(HalvikDaqHandle handle, std::string name, std::string label,
                                   InstrumentDescription description, ServeSettings settings)
    : handle_(handle),
      settings_(std::move(settings)),
      description_(std::move(description)),
      trace_(settings_.plotSeconds / static_cast<double>(settings_.plotColumns), settings_.plotColumns) {
  buffer_.resize(kReadMax);
  view_.name = std::move(name);
  view_.label = std::move(label);
  HalvikDaqDeviceInfo info{};
  if (halvik_daq_get_info(handle_, &info) == HALVIK_DAQ_OK) {
    view_.model = info.model;
    view_.serial = info.serial;
    view_.unit = info.unit;
    view_.simulated = info.simulated != 0;
    view_.rateHz = info.sample_rate_hz;
    view_.tareOffset = info.tare_offset;
  }
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  view_.rates = sessionRates(handle_, st);
  view_.state = "starting";
  view_.columnSeconds = trace_.columnSeconds();
}

ServedInstrument::~ServedInstrument() { stop(); }

void ServedInstrument::start() {
  // The thread captures this, so the object must outlive it; the destructor's stop() ensures that.
  thread_ = std::thread([this] { run(); });
}

void ServedInstrument::stop() {
  {
    std::lock_guard lock(requestsMutex_);
    // Set under the lock the worker waits with, so its wait cannot miss the wake-up. submit checks
    // the flag under the same lock, so no request is queued after run() takes its last batch.
    stopRequested_.store(true);
  }
  requestsChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ServedInstrument::submit(const PageRequest& request, Reply reply) {
  const char* refusal = nullptr;
  {
    std::lock_guard lock(requestsMutex_);
    if (stopRequested_.load()) {
      refusal = "the server is stopping";
    } else if (requests_.size() >= kMaxWaitingRequests) {
      refusal = "too many requests are waiting for this instrument";
    } else {
      requests_.push_back({request, std::move(reply)});
    }
  }
  if (refusal != nullptr) {
    // The reply runs outside the lock; on refusal it was never moved into the queue, so it is
    // still usable.
    reply(false, refusal);
    return;
  }
  // Wakes the worker from its read pause or idle wait.
  requestsChanged_.notify_all();
}

InstrumentView ServedInstrument::view(std::uint64_t fromColumn) const {
  std::lock_guard lock(viewMutex_);
  InstrumentView v = view_;
  v.columns = trace_.since(fromColumn);
  return v;
}

bool ServedInstrument::startAcquisition() {
  // The duration of the start call is kept for recordings begun in this run.
  const Clock::time_point before = Clock::now();
  const HalvikDaqStatus st = halvik_daq_start(handle_);
  const Clock::time_point after = Clock::now();
  if (st != HALVIK_DAQ_OK) {
    failed("starting acquisition", st);
    return false;
  }
  startCallSeconds_ = seconds(after - before);
  acquiring_ = true;
  // A new run resets the rate and the counters and clears the failure. run is incremented so the
  // page can tell runs apart, and the next stats poll is due at once.
  rateMeter_ = RateMeter();
  nextStatsPoll_ = after;
  std::lock_guard lock(viewMutex_);
  ++view_.run;
  trace_.clear();
  view_.figures = LiveFigures{};
  view_.achievedHz = 0.0;
  view_.dropped = 0;
  view_.invalid = 0;
  view_.state = "running";
  view_.failedAction.clear();
  view_.statusName.clear();
  view_.failureText.clear();
  view_.failureMeaning.clear();
  view_.failureStatus = 0;
  return true;
}

void ServedInstrument::failed(const char* action, HalvikDaqStatus status) {
  // The text first: it belongs to this thread's last call.
  const std::string text = halvik_daq_last_error();
  const std::string meaning = meaningOf(text, status);
  acquiring_ = false;
  {
    std::lock_guard lock(viewMutex_);
    view_.state = "failed";
    view_.failedAction = action;
    view_.statusName = statusName(status);
    view_.failureText = text;
    view_.failureMeaning = meaning;
    view_.failureStatus = static_cast<std::int32_t>(status);
    view_.achievedHz = 0.0;
  }
  // A tare under way is answered and dropped, and a recording is closed with the library status as
  // its failure.
  if (tare_) {
    tare_->reply(false, std::string("the instrument failed while taring: ") + text);
    tare_.reset();
  }
  endRecording(static_cast<std::int32_t>(status));
  // Best effort: the session's reader has ended; this tidies the session for a restart.
  halvik_daq_stop(handle_);
}

void ServedInstrument::take(std::size_t n) {
  const std::span<const double> times(buffer_.times.data(), n);
  const std::span<const double> values(buffer_.values.data(), n);
  const std::span<const std::uint32_t> flags(buffer_.flags.data(), n);
  {
    std::lock_guard lock(viewMutex_);
    trace_.add(times, values, flags);
    view_.figures.add(times, values, flags);
    view_.achievedHz = rateMeter_.update(Clock::now(), view_.figures.samples);
  }
  if (tare_) {
    // Only valid samples count, and no more than needed; the rest of the batch is ignored for the
    // tare.
    for (std::size_t i = 0; i < n && tare_->count < tare_->needed; ++i) {
      if (!validSample(values[i], flags[i])) continue;
      tare_->sum += values[i];
      ++tare_->count;
    }
    if (tare_->count >= tare_->needed) finishTare(false);
  }
  // The recording gets its own copy, raw values included, until its writer has finished.
  if (recording_ && !recording_->status().finished) {
    SampleBatch batch;
    batch.times.assign(times.begin(), times.end());
    batch.values.assign(values.begin(), values.end());
    batch.raw.assign(buffer_.raw.begin(), buffer_.raw.begin() + static_cast<std::ptrdiff_t>(n));
    batch.flags.assign(flags.begin(), flags.end());
    recording_->offer(std::move(batch));
  }
}

void ServedInstrument::pollStats() {
  // Scheduled first, so a failing stats call still waits a full interval.
  nextStatsPoll_ = Clock::now() + kStatsInterval;
  HalvikDaqStats s{};
  if (halvik_daq_get_stats(handle_, &s) != HALVIK_DAQ_OK) return;  // only a bad handle fails
  // The recording's dropped count is relative to its start; min keeps the unsigned subtraction
  // from wrapping if the counter is below the baseline.
  if (recording_) recording_->setDropped(s.samples_dropped - std::min(s.samples_dropped, droppedAtRecordingStart_));
  std::lock_guard lock(viewMutex_);
  view_.dropped = s.samples_dropped;
  view_.invalid = s.samples_invalid;
}

void ServedInstrument::readOnce() {
  std::uint32_t n = 0;
  const HalvikDaqStatus st = halvik_daq_read_arrays(handle_, buffer_.times.data(), buffer_.values.data(),
                                                    buffer_.raw.data(), buffer_.flags.data(), kReadMax, &n,
                                                    kReadTimeoutMs);
  if (st != HALVIK_DAQ_OK) {
    failed("reading samples", st);
    return;
  }
  if (n > 0) take(n);
  if (Clock::now() >= nextStatsPoll_) pollStats();
  // A short read waits up to 25 ms so that packets gather, but a request or stop ends the wait
  // early; a full read skips the wait.
  if (n < kReadMax) {
    std::unique_lock lock(requestsMutex_);
    requestsChanged_.wait_for(lock, kReadPause, [&] { return stopRequested_.load() || !requests_.empty(); });
  }
}

void ServedInstrument::drainAfterStop() {
  for (;;) {
    std::uint32_t n = 0;
    // With timeout 0, only samples already buffered are taken, so the drain ends as soon as the
    // buffer is empty.
    const HalvikDaqStatus st = halvik_daq_read_arrays(handle_, buffer_.times.data(), buffer_.values.data(),
                                                      buffer_.raw.data(), buffer_.flags.data(), kReadMax, &n, 0);
    if (st != HALVIK_DAQ_OK || n == 0) break;  // INVALID_STATE: stopped and empty
    take(n);
  }
  pollStats();
}

void ServedInstrument::finishTare(bool timedOut) {
  // Moved out first, so tare_ is empty whatever reply follows.
  Tare t = std::move(*tare_);
  tare_.reset();
  if (t.count == 0) {
    t.reply(false, timedOut ? "no valid sample arrived within 2 s to tare on" : "no valid sample to tare on");
    return;
  }
  HalvikDaqDeviceInfo info{};
  HalvikDaqStatus st = halvik_daq_get_info(handle_, &info);
  if (st != HALVIK_DAQ_OK) {
    t.reply(false, failureText("reading the tare offset", st));
    return;
  }
  // The values read are the scaled values minus the offset in force: their mean joins it.
  const double offset = info.tare_offset + t.sum / static_cast<double>(t.count);
  st = halvik_daq_set_tare_offset(handle_, offset);
  if (st != HALVIK_DAQ_OK) {
    t.reply(false, failureText("setting the tare offset", st));
    return;
  }
  std::string unit;
  {
    std::lock_guard lock(viewMutex_);
    view_.tareOffset = offset;
    view_.figures.resetPeaks();
    unit = view_.unit;
  }
  t.reply(true, "tare offset " + number(offset) + " " + unit);
}

void ServedInstrument::endRecording(std::int32_t failureStatus) {
  if (!recording_) return;
  if (failureStatus != 0) recording_->setFailureStatus(failureStatus);
  // After close(), the recording counts as closed until its writer reports that it has finished.
  recording_->close();
  recordingClosed_ = true;
  checkRecording();
}

void ServedInstrument::checkRecording() {
  if (!recording_) return;
  // The state goes from recording to finishing after a close, then to saved, or to failed. Once
  // finished, the LiveRecording is waited for and released, while the view keeps its last figures.
  const LiveRecording::Status s = recording_->status();
  const bool done = s.finished;
  if (done) {
    recording_->wait();
    recording_.reset();
  }
  std::lock_guard lock(viewMutex_);
  if (!view_.recording) return;
  InstrumentView::Recording& r = *view_.recording;
  r.written = s.written;
  r.lost = s.lost;
  r.backlog = s.backlog;
  if (s.failed) {
    r.state = "failed";
    r.failure = s.failure;
  } else if (done) {
    r.state = "saved";
  } else if (r.state == "recording" && recordingClosed_) {
    r.state = "finishing";
  }
}

void ServedInstrument::startRecording(const Reply& reply) {
  if (!acquiring_) return reply(false, "the instrument is not acquiring");
  if (recording_) {
    // A recording stays in recording_ until it has finished, so a new one must wait for the old
    // file to be written.
    return reply(false, recordingClosed_ ? "the previous recording is still being written" : "already recording");
  }
  const auto utc = std::chrono::system_clock::now();
  std::error_code ec;
  const std::filesystem::path path = recordingPath(settings_.recordingDir, view_.name, utc,
                                                   [&](const std::filesystem::path& p) {
                                                     return std::filesystem::exists(p, ec);
                                                   });
  std::vector<Attribute> fileAttributes = recordingAttributes(utc, {view_.name});
  setAttribute(fileAttributes, "recorder", std::string("halvik-daq serve"));
  setAttribute(fileAttributes, "time_origin",
               std::string("time_s counts from the first sample of the recording, on the instrument's sample clock"));
  HalvikDaqDeviceInfo info{};
  if (const HalvikDaqStatus st = halvik_daq_get_info(handle_, &info); st != HALVIK_DAQ_OK) {
    return reply(false, failureText("reading the device information", st));
  }
  // The group attributes start from the instrument's description; the current tare offset and the
  // start attributes then replace any with the same name.
  RecordingGroup group{view_.name, info.sample_rate_hz, info.unit, description_.attributes};
  setAttribute(group.attributes, "tare_offset", info.tare_offset);
  for (Attribute& a : startAttributes(utc)) setAttribute(group.attributes, a.name, std::move(a.value));
  HalvikDaqStats s{};
  // The status is not checked; on failure s stays zeroed and the baseline is 0.
  halvik_daq_get_stats(handle_, &s);
  droppedAtRecordingStart_ = s.samples_dropped;
  recording_ = std::make_unique<LiveRecording>(hdf5SinkFactory(path, std::move(fileAttributes), std::move(group)),
                                               info.sample_rate_hz, startCallSeconds_);
  // Marks a fresh, open recording; stopRecording and checkRecording use this flag to tell
  // recording from finishing.
  recordingClosed_ = false;
  {
    std::lock_guard lock(viewMutex_);
    view_.recording = InstrumentView::Recording{path.string(), "recording", 0, 0, 0, {}};
  }
  reply(true, "recording into " + path.string());
}

void ServedInstrument::stopRecording(const Reply& reply) {
  if (!recording_ || recordingClosed_) return reply(false, "not recording");
  // Polled first so that the recording's final dropped count is current.
  pollStats();
  endRecording(0);
  std::string path;
  {
    std::lock_guard lock(viewMutex_);
    if (view_.recording) path = view_.recording->path;
  }
  reply(true, "recording stopped; the file is finished in " + path);
}

void ServedInstrument::changeRate(double hz, const Reply& reply) {
  // Refused while any recording exists, including one still being finished.
  if (recording_) return reply(false, "stop the recording before changing the rate");
  std::vector<double> rates;
  {
    std::lock_guard lock(viewMutex_);
    rates = view_.rates;
  }
  const std::optional<double> matched = matchingRate(rates, hz);
  if (!matched) return reply(false, "not a rate of this instrument; it takes " + rateList(rates) + " Hz");
  if (tare_) {
    // A tare under way is cancelled before the rate changes.
    tare_->reply(false, "the rate changed before the tare was done");
    tare_.reset();
  }
  {
    std::lock_guard lock(viewMutex_);
    view_.state = "changing rate";
  }
  // Samples at the old rate are drained into the trace and figures before the rate changes.
  if (acquiring_) {
    halvik_daq_stop(handle_);
    acquiring_ = false;
    drainAfterStop();
  }
  std::string problem;
  // A failed rate change is kept for the reply, but acquisition is still restarted at whatever
  // rate is in force.
  if (const HalvikDaqStatus st = halvik_daq_set_sample_rate(handle_, *matched); st != HALVIK_DAQ_OK) {
    problem = failureText("setting the sample rate", st);
  }
  // The recordings' description follows the new rate (the TEDS can be read while stopped).
  InstrumentDescription d;
  std::string action;
  if (describeInstrument(handle_, d, action) == HALVIK_DAQ_OK) description_ = std::move(d);
  HalvikDaqDeviceInfo info{};
  if (halvik_daq_get_info(handle_, &info) == HALVIK_DAQ_OK) {
    std::lock_guard lock(viewMutex_);
    view_.rateHz = info.sample_rate_hz;
    view_.unit = info.unit;
    view_.tareOffset = info.tare_offset;
  }
  if (!startAcquisition()) {
    std::lock_guard lock(viewMutex_);
    // If the rate change also failed, its text is reported instead of the start failure.
    return reply(false, problem.empty() ? view_.failedAction + " failed: " + view_.failureText : problem);
  }
  if (!problem.empty()) return reply(false, problem);
  reply(true, "rate " + number(*matched) + " Hz");
}

void ServedInstrument::handle(Pending& p) {
  const Reply& reply = p.reply;
  switch (p.request.action) {
    case PageAction::kTare: {
      if (!acquiring_) return reply(false, "the instrument is not acquiring");
      // Only one tare runs at a time; a second request is refused rather than queued.
      if (tare_) return reply(false, "a tare is already under way");
      double rate = 0.0;
      {
        std::lock_guard lock(viewMutex_);
        rate = view_.rateHz;
      }
      // The number needed is the rate times 0.1 s, at least 1. At 1000 Hz that is 100 samples; at
      // 2 Hz, 0.2 rounds to 0 and is raised to 1. take() or the deadline check in run() finishes
      // the tare.
      Tare t{reply, static_cast<std::size_t>(std::max(1.0, std::round(rate * kTareSeconds))), 0, 0.0,
             Clock::now() + kTareGrace};
      tare_ = std::move(t);
      return;
    }
    case PageAction::kClearTare: {
      if (const HalvikDaqStatus st = halvik_daq_clear_tare(handle_); st != HALVIK_DAQ_OK) {
        return reply(false, failureText("clearing the tare", st));
      }
      {
        std::lock_guard lock(viewMutex_);
        view_.tareOffset = 0.0;
        view_.figures.resetPeaks();
      }
      return reply(true, "tare cleared");
    }
    case PageAction::kResetPeaks: {
      {
        std::lock_guard lock(viewMutex_);
        view_.figures.resetPeaks();
      }
      return reply(true, "peak and valley reset");
    }
    case PageAction::kRate: return changeRate(p.request.rateHz, reply);
    case PageAction::kRecordStart: return startRecording(reply);
    case PageAction::kRecordStop: return stopRecording(reply);
    case PageAction::kRestart: {
      if (acquiring_) return reply(false, "the instrument is running");
      if (!startAcquisition()) {
        std::lock_guard lock(viewMutex_);
        return reply(false, view_.failedAction + " failed: " + view_.failureText);
      }
      return reply(true, "restarted");
    }
  }
}

void ServedInstrument::run() noexcept {
  try {
    startAcquisition();
    while (!stopRequested_.load()) {
      std::deque<Pending> pending;
      {
        std::lock_guard lock(requestsMutex_);
        // Swapped out, so requests are handled without the lock and submit never waits on a
        // handler.
        pending.swap(requests_);
      }
      for (Pending& p : pending) handle(p);
      if (acquiring_) {
        readOnce();
      } else {
        std::unique_lock lock(requestsMutex_);
        requestsChanged_.wait_for(lock, kIdleWait, [&] { return stopRequested_.load() || !requests_.empty(); });
      }
      // A tare still short of samples after the grace period ends with a timeout reply.
      if (tare_ && Clock::now() >= tare_->deadline) finishTare(true);
      // Runs on every pass so that the view's recording figures update and a finished writer is
      // released.
      checkRecording();
    }
    if (tare_) {
      tare_->reply(false, "the server is stopping");
      tare_.reset();
    }
    // Stop and drain before ending the recording, so the last samples reach the file.
    if (acquiring_) {
      halvik_daq_stop(handle_);
      acquiring_ = false;
      drainAfterStop();
    }
    if (recording_) {
      endRecording(0);
      // Waits for the file to be written before the final status goes into the view.
      recording_->wait();
      checkRecording();
    }
    std::deque<Pending> pending;
    {
      std::lock_guard lock(requestsMutex_);
      pending.swap(requests_);
    }
    // Requests queued since the last pass are refused; no more can be added now.
    for (Pending& p : pending) p.reply(false, "the server is stopping");
    std::lock_guard lock(viewMutex_);
    // Set last, so the page sees "stopped" only after the file and the requests are settled.
    view_.state = "stopped";
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    std::fprintf(stderr, "halvik-daq serve: %s: %s\n", view_.name.c_str(), e.what());
    halvik_daq_stop(handle_);
  }
}

}  // namespace cli
