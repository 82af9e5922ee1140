// Handing buffered samples to the caller; every record is delivered once.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "capi/entry.h"
#include "capi/session.h"
#include "halvik_daq.h"

using halvik::capi::kRingCapacity;
using halvik::capi::kRingMask;

HalvikDaqStatus HalvikDaqSession::reportReaderFailureLocked() const {
  return halvik::capi::setError(readerStatus, readerError);
}

// OK means the caller should look at count, which can still be zero after a time-out or a stop.
// Any other status is already set as the calling thread's last error.
HalvikDaqStatus HalvikDaqSession::waitForSamplesLocked(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs) {
  if (!running) {
    // Samples left from before a stop stay readable.
    if (count > 0) return HALVIK_DAQ_OK;
    // Once acquisition has stopped and the ring is drained, a reader failure is reported before
    // the generic not-running error, so the caller learns why acquisition ended.
    if (readerStatus != HALVIK_DAQ_OK) return reportReaderFailureLocked();
    return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE,
                                  "Acquisition is not running; call halvik_daq_start() first");
  }
  // Records come before a recorded failure, here and in the loop, so samples stored before the
  // reader failed are still delivered.
  if (count > 0) return HALVIK_DAQ_OK;
  if (readerStatus != HALVIK_DAQ_OK) return reportReaderFailureLocked();
  // A zero timeout is a poll: it returns OK with nothing to read and never waits.
  if (timeoutMs == 0) return HALVIK_DAQ_OK;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (count > 0) return HALVIK_DAQ_OK;
    if (readerStatus != HALVIK_DAQ_OK) return reportReaderFailureLocked();
    // A stop during the wait clears running and notifies, and the caller then gets OK with zero
    // records.
    if (!running) return HALVIK_DAQ_OK;
    // wait_until releases dataMutex while asleep and retakes it before returning, so every
    // condition is re-read after each wake.
    if (dataReady.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (count > 0) return HALVIK_DAQ_OK;
      if (readerStatus != HALVIK_DAQ_OK) return reportReaderFailureLocked();
      // Running out of time with nothing stored is not an error here; the caller reports zero
      // records.
      return HALVIK_DAQ_OK;
    }
  }
}

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read(HalvikDaqHandle handle, HalvikDaqSample* out_samples,
                                                               std::uint32_t max_samples, std::uint32_t* out_count,
                                                               std::uint32_t timeout_ms) {
  return halvik::capi::sessionEntry(handle, {{out_count, "out_count"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    *out_count = 0;
    // Zero capacity returns before the NULL check, the lock and any wait, so it never blocks.
    if (max_samples == 0) return HALVIK_DAQ_OK;
    if (out_samples == nullptr) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT,
                                    "out_samples must not be NULL when max_samples > 0");
    }
    std::unique_lock<std::mutex> data(s.dataMutex);
    if (const HalvikDaqStatus st = s.waitForSamplesLocked(data, timeout_ms); st != HALVIK_DAQ_OK) return st;
    // n is at most max_samples, so the narrowing to uint32 below cannot lose bits.
    const std::uint64_t n = std::min<std::uint64_t>(s.count, max_samples);
    if (n == 0) return HALVIK_DAQ_OK;
    // At most two runs: up to the end of the ring, then from its start.
    const std::uint64_t first = std::min(n, kRingCapacity - s.head);
    std::memcpy(out_samples, &s.ring[s.head], first * sizeof(HalvikDaqSample));
    if (n > first) std::memcpy(out_samples + first, &s.ring[0], (n - first) * sizeof(HalvikDaqSample));
    // Consuming advances head, and storeBatchLocked appends at head + count, so the two stay in
    // step.
    s.head = (s.head + n) & kRingMask;
    s.count -= n;
    *out_count = static_cast<std::uint32_t>(n);
    return HALVIK_DAQ_OK;
  });
}

// A column-wise variant of halvik_daq_read: a NULL array skips its column, and the records taken
// are consumed even when all four are NULL.
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read_arrays(HalvikDaqHandle handle, double* out_times,
                                                                      double* out_values, std::int32_t* out_raw,
                                                                      std::uint32_t* out_flags,
                                                                      std::uint32_t max_samples,
                                                                      std::uint32_t* out_count,
                                                                      std::uint32_t timeout_ms) {
  return halvik::capi::sessionEntry(handle, {{out_count, "out_count"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    *out_count = 0;
    if (max_samples == 0) return HALVIK_DAQ_OK;
    std::unique_lock<std::mutex> data(s.dataMutex);
    if (const HalvikDaqStatus st = s.waitForSamplesLocked(data, timeout_ms); st != HALVIK_DAQ_OK) return st;
    const std::uint64_t n = std::min<std::uint64_t>(s.count, max_samples);
    // recordAtLocked masks head + i for each record, so the wrap needs no separate second run.
    for (std::uint64_t i = 0; i < n; ++i) {
      const HalvikDaqSample& r = s.recordAtLocked(i);
      if (out_times) out_times[i] = r.time_s;
      if (out_values) out_values[i] = r.value;
      if (out_raw) out_raw[i] = r.raw;
      if (out_flags) out_flags[i] = r.flags;
    }
    s.head = (s.head + n) & kRingMask;
    s.count -= n;
    *out_count = static_cast<std::uint32_t>(n);
    return HALVIK_DAQ_OK;
  });
}

// Waits like halvik_daq_read, then delivers only the newest record and drops every older one.
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read_latest(HalvikDaqHandle handle,
                                                                      HalvikDaqSample* out_sample,
                                                                      std::uint32_t timeout_ms) {
  return halvik::capi::sessionEntry(handle, {{out_sample, "out_sample"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::unique_lock<std::mutex> data(s.dataMutex);
    if (const HalvikDaqStatus st = s.waitForSamplesLocked(data, timeout_ms); st != HALVIK_DAQ_OK) return st;
    // An empty ring after a successful wait (zero timeout, time-out or stop) becomes a TIMEOUT
    // error here.
    if (s.count == 0) {
      return halvik::capi::setError(HALVIK_DAQ_ERROR_TIMEOUT, "Timed out waiting for latest sample");
    }
    *out_sample = s.recordAtLocked(s.count - 1);
    // The older records are thrown away unread; another thread reading this handle must see that.
    s.count -= 1;
    // count was reduced first, so the delivered record is not counted as lost. With 5 buffered, 4
    // remain and the gap is marked; with 1 buffered, nothing is marked.
    s.discardBufferLocked();
    return HALVIK_DAQ_OK;
  });
}

}  // extern "C"
