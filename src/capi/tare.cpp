// Tare: the offset the reader subtracts from every stored value.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "capi/entry.h"
#include "capi/session.h"
#include "halvik_daq.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest averaging window, and how long past it a tare waits for a first valid sample.
constexpr double kMaxTareWindowSeconds = 10.0;
constexpr auto kTareGrace = std::chrono::seconds(2);

bool validForTare(const HalvikDaqSample& r, double v) {
  return std::isfinite(v) && (r.flags & (halvik::capi::kFlagAlarm | halvik::capi::kFlagNotFinite)) == 0;
}

// A stop or close waits for controlMutex, which the tare holds: the tare gives way at once. The
// acquisition it needs is about to end, hence "invalid state", like a tare on a stopped session.
bool stopWaiting(const HalvikDaqSession& s) { return s.stopsWaiting > 0; }

HalvikDaqStatus cancelled() {
  return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE, "Tare cancelled because acquisition is being stopped");
}

HalvikDaqStatus instantTare(HalvikDaqSession& s, std::unique_lock<std::mutex>& lock, double& offset) {
  if (!s.hasLastValidValue) {
    s.dataReady.wait_until(lock, Clock::now() + kTareGrace, [&s] {
      return s.hasLastValidValue || s.readerStatus != HALVIK_DAQ_OK || !s.running || stopWaiting(s);
    });
  }
  if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();
  if (stopWaiting(s)) return cancelled();
  if (!s.hasLastValidValue) {
    return halvik::capi::setError(HALVIK_DAQ_ERROR_TIMEOUT, "No valid (non-alarm) samples available for tare");
  }
  offset = s.lastValidValue;
  return HALVIK_DAQ_OK;
}

// Takes the records it averages from the buffer, so that readers never see them: on every way
// out, the next record stored carries the discontinuity flag when any were taken.
HalvikDaqStatus averagedTare(HalvikDaqSession& s, std::unique_lock<std::mutex>& lock, double durationS,
                             double& offset) {
  bool taken = false;
  struct MarkTaken {
    HalvikDaqSession& s;
    const bool& taken;
    ~MarkTaken() {
      if (taken) s.gapPending = true;
    }
  } mark{s, taken};

  const Clock::time_point t0 = Clock::now();
  // Only samples that arrive from now on count.
  taken = s.count > 0;
  s.clearBufferLocked();
  if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();

  const auto windowMs = static_cast<std::int64_t>(std::min(kMaxTareWindowSeconds, durationS) * 1000.0);
  const Clock::time_point windowEnd = t0 + std::chrono::milliseconds(windowMs);
  const Clock::time_point hardEnd = windowEnd + kTareGrace;

  double sum = 0.0;
  std::uint64_t n = 0;
  Clock::time_point now = t0;
  for (;;) {
    taken = taken || s.count > 0;
    for (std::uint64_t i = 0; i < s.count; ++i) {
      const HalvikDaqSample& r = s.recordAtLocked(i);
      // The value without the tare in force, so that a repeated tare measures the same zero.
      const double v = r.value + s.tareOffset;
      if (validForTare(r, v)) {
        sum += v;
        ++n;
      }
    }
    s.head = (s.head + s.count) & halvik::capi::kRingMask;
    s.count = 0;

    if (n > 0 && now >= windowEnd) break;
    if (now >= hardEnd || !s.running) {
      if (n > 0) break;
      return halvik::capi::setError(HALVIK_DAQ_ERROR_TIMEOUT,
                                    "No valid (non-alarm, finite) samples received during tare");
    }
    s.dataReady.wait_until(lock, now < windowEnd ? windowEnd : hardEnd, [&s] {
      return s.count > 0 || s.readerStatus != HALVIK_DAQ_OK || !s.running || stopWaiting(s);
    });
    now = Clock::now();
    if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();
    if (stopWaiting(s)) return cancelled();
  }
  offset = sum / static_cast<double>(n);
  return HALVIK_DAQ_OK;
}

}  // namespace

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_tare(HalvikDaqHandle handle, double duration_s,
                                                               double* out_offset) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    if (std::isnan(duration_s)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT,
                                    "Tare duration must be a number of seconds (0 or less for an instant tare)");
    }
    std::lock_guard<std::mutex> control(s.controlMutex);
    std::unique_lock<std::mutex> data(s.dataMutex);
    if (!s.running) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE,
                                    "Acquisition must be running to capture a tare reading");
    }
    if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();
    if (stopWaiting(s)) return cancelled();

    double offset = 0.0;
    const HalvikDaqStatus st =
        duration_s <= 0.0 ? instantTare(s, data, offset) : averagedTare(s, data, duration_s, offset);
    if (st != HALVIK_DAQ_OK) return st;
    s.tareOffset = offset;
    s.discardBufferLocked();
    if (out_offset != nullptr) *out_offset = offset;
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_tare_offset(HalvikDaqHandle handle, double offset) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    if (!std::isfinite(offset)) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "Tare offset must be finite");
    }
    std::lock_guard<std::mutex> data(s.dataMutex);
    const double previous = s.tareOffset;
    const double delta = offset - previous;
    s.tareOffset = offset;
    // Records still waiting to be read carry the new tare too. Two huge offsets of opposite sign
    // have a difference past the range of a double; the untared value is then rebased instead.
    const bool deltaFinite = std::isfinite(delta);
    for (std::uint64_t i = 0; i < s.count; ++i) {
      HalvikDaqSample& r = s.ring[(s.head + i) & halvik::capi::kRingMask];
      r.value = deltaFinite ? r.value - delta : (r.value + previous) - offset;
      if (!std::isfinite(r.value) && (r.flags & halvik::capi::kFlagNotFinite) == 0) {
        if ((r.flags & halvik::capi::kFlagAlarm) == 0) ++s.samplesInvalid;
        r.flags |= halvik::capi::kFlagNotFinite;
      }
    }
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_clear_tare(HalvikDaqHandle handle) {
  return halvik_daq_set_tare_offset(handle, 0.0);
}

}  // extern "C"
