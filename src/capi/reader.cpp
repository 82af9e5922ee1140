// The reader thread: pulls sample blocks from the source and stores scaled records in the ring.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capi/entry.h"
#include "capi/session.h"
#include "core/scale_model.h"

namespace {

using halvik::capi::kFlagAlarm;
using halvik::capi::kFlagGap;
using halvik::capi::kFlagNotFinite;
using halvik::capi::kFlagOutsideRange;
using halvik::capi::kRingCapacity;
using halvik::capi::kRingMask;

// The simulator's read returns at once when nothing is due; this keeps the loop from spinning.
constexpr auto kIdlePause = std::chrono::milliseconds(2);
// How often a failed reader retries controlMutex while a control call holds it.
constexpr auto kControlRetry = std::chrono::milliseconds(1);

// Nearest integer, halves away from zero, low 32 bits; 0 for what has no integer value.
std::int32_t rawCode(double x) {
  if (!(std::fabs(x) < 9.0e18)) return 0;
  const long long rounded = std::llround(x);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(rounded)));
}

// The thread must not die of a failed copy of its own failure text.
std::string copyText(const char* text) noexcept {
  try {
    return std::string(text);
  } catch (...) {
    return std::string();
  }
}

}  // namespace

bool HalvikDaqSession::storeBatchLocked(std::span<const halvik::SampleBlockPtr> blocks,
                                        const std::string& servedChannel) {
  bool stored = false;
  // One scale and one tare per batch: both change only under dataMutex, which the caller holds
  // for the whole batch, so a refresh on another thread never splits a batch and nothing is copied.
  const halvik::ScaleModel& batchScale = scale;
  const double batchTare = tareOffset;
  for (const halvik::SampleBlockPtr& block : blocks) {
    if (!block || block->channelId != servedChannel) continue;
    const std::size_t n = block->size();
    if (n == 0) continue;
    std::uint32_t blockFlags = block->status;
    if (batchScale.electricalInput && block->companion) blockFlags |= block->companion->status;

    for (std::size_t i = 0; i < n; ++i) {
      const double rawValue = block->rawAt(i);
      double value = rawValue;
      std::uint32_t flags = blockFlags;
      if (batchScale.enabled) {
        const double input = block->scaleInputAt(i, batchScale);
        value = halvik::scaledValue(input, batchScale);
        if (std::isfinite(value) && block->outsideScale(input, batchScale)) flags |= kFlagOutsideRange;
      }
      // The stored value, not only the scaled one: a huge tare can push a finite value past the
      // range of a double.
      const double tared = value - batchTare;
      if (!std::isfinite(tared)) flags |= kFlagNotFinite;
      const double time = block->secondsAt(i);

      if (flags & (kFlagAlarm | kFlagNotFinite)) {
        ++samplesInvalid;
      } else {
        lastValidValue = value;
        hasLastValidValue = true;
      }

      if (count == kRingCapacity) {
        head = (head + 1) & kRingMask;
        count = kRingCapacity - 1;
        ++samplesDropped;
        ring[head].flags |= kFlagGap;
      } else if (gapPending) {
        if (count > 0) {
          ring[head].flags |= kFlagGap;
        } else {
          flags |= kFlagGap;
        }
        gapPending = false;
      }
      ring[(head + count) & kRingMask] = HalvikDaqSample{time, tared, rawCode(rawValue), flags};
      ++count;
      ++samplesReceived;
      stored = true;
    }
  }
  return stored;
}

void HalvikDaqSession::readerLoop(std::string servedChannel) noexcept {
  HalvikDaqStatus failure = HALVIK_DAQ_OK;
  std::string failureText;
  try {
    while (!stopRequested.load()) {
      std::vector<halvik::SampleBlockPtr> blocks = source->read();
      if (blocks.empty()) {
        if (simulated) std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      bool stored = false;
      {
        std::lock_guard<std::mutex> data(dataMutex);
        stored = storeBatchLocked(blocks, servedChannel);
      }
      if (stored) dataReady.notify_all();
    }
    return;
  } catch (const std::exception& e) {
    failure = halvik::capi::classifyException(e);
    failureText = copyText(e.what());
  } catch (...) {
    failure = HALVIK_DAQ_ERROR_UNKNOWN;
    failureText = copyText("Unexpected error in background acquisition thread");
  }

  // A failure while stopping is the stop's doing, not a fault to report.
  if (stopRequested.load()) return;
  // Recorded at once, so that a read or a tare waiting now (a tare holds controlMutex for up to
  // 12 s) reports this failure instead of running into its own time-out.
  {
    std::lock_guard<std::mutex> data(dataMutex);
    readerStatus = failure;
    readerError.swap(failureText);
  }
  dataReady.notify_all();
  // Only a holder of controlMutex may drive the source: a control call (a preheat change, for one)
  // may be talking to the instrument right now, so wait for it to end. A stop, start or close
  // sets stopRequested before it joins this thread and stops the source itself, so polling
  // instead of blocking keeps that join from waiting on us.
  std::unique_lock<std::mutex> control(controlMutex, std::defer_lock);
  while (!control.try_lock()) {
    if (stopRequested.load()) return;
    std::this_thread::sleep_for(kControlRetry);
  }
  if (stopRequested.load()) return;
  try {
    source->stop();
  } catch (...) {
    // The failure already recorded is the one the caller needs to see.
  }
}
