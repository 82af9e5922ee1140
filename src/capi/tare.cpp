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

HalvikDaqStatus instantTare(HalvikDaqSession& s, std::unique_lock<std::mutex>& lock, double& offset) {
  if (!s.hasLastValidValue) {
    s.dataReady.wait_until(lock, Clock::now() + kTareGrace, [&s] {
      return s.hasLastValidValue || s.readerStatus != HALVIK_DAQ_OK || !s.running;
    });
  }
  if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();
  if (!s.hasLastValidValue) {
    return halvik::capi::setError(HALVIK_DAQ_ERROR_TIMEOUT, "No valid (non-alarm) samples available for tare");
  }
  offset = s.lastValidValue;
  return HALVIK_DAQ_OK;
}

HalvikDaqStatus averagedTare(HalvikDaqSession& s, std::unique_lock<std::mutex>& lock, double durationS,
                             double& offset) {
  const Clock::time_point t0 = Clock::now();
  // Only samples that arrive from now on count.
  s.clearBufferLocked();
  if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();

  const auto windowMs = static_cast<std::int64_t>(std::min(kMaxTareWindowSeconds, durationS) * 1000.0);
  const Clock::time_point windowEnd = t0 + std::chrono::milliseconds(windowMs);
  const Clock::time_point hardEnd = windowEnd + kTareGrace;

  double sum = 0.0;
  std::uint64_t n = 0;
  Clock::time_point now = t0;
  for (;;) {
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
      return s.count > 0 || s.readerStatus != HALVIK_DAQ_OK || !s.running;
    });
    now = Clock::now();
    if (s.readerStatus != HALVIK_DAQ_OK) return s.reportReaderFailureLocked();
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

    double offset = 0.0;
    const HalvikDaqStatus st =
        duration_s <= 0.0 ? instantTare(s, data, offset) : averagedTare(s, data, duration_s, offset);
    if (st != HALVIK_DAQ_OK) return st;
    s.tareOffset = offset;
    s.clearBufferLocked();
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
    const double delta = offset - s.tareOffset;
    s.tareOffset = offset;
    // Records still waiting to be read carry the new tare too.
    for (std::uint64_t i = 0; i < s.count; ++i) s.ring[(s.head + i) & halvik::capi::kRingMask].value -= delta;
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_clear_tare(HalvikDaqHandle handle) {
  return halvik_daq_set_tare_offset(handle, 0.0);
}

}  // extern "C"
