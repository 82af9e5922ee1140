// Starting and stopping acquisition, and the reader's counters.
#include <mutex>
#include <system_error>
#include <thread>

#include "capi/entry.h"
#include "capi/session.h"
#include "halvik_daq.h"

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_start(HalvikDaqHandle handle) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> control(s.controlMutex);
    {
      std::lock_guard<std::mutex> data(s.dataMutex);
      if (s.running && s.readerStatus == HALVIK_DAQ_OK) return HALVIK_DAQ_OK;
    }
    // A reader that failed has ended or is about to; it may have left the source running when it
    // could not take controlMutex, so the source is stopped here as well.
    if (s.reader.joinable()) s.stopReaderAndSourceLocked();
    {
      std::lock_guard<std::mutex> data(s.dataMutex);
      s.running = false;
      s.hasLastValidValue = false;
      // Records of the previous run that nobody read are lost now: the new run's first record
      // says so, as does a mark still waiting from an earlier discard.
      s.discardBufferLocked();
      s.samplesReceived = 0;
      s.samplesDropped = 0;
      s.samplesInvalid = 0;
      s.readerStatus = HALVIK_DAQ_OK;
      s.readerError.clear();
    }
    s.source->start();
    s.stopRequested.store(false);
    {
      std::lock_guard<std::mutex> data(s.dataMutex);
      s.running = true;
    }
    try {
      s.reader = std::thread(&HalvikDaqSession::readerLoop, &s, s.channelId);
    } catch (const std::system_error&) {
      s.stopReaderAndSourceLocked();
      throw;
    }
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_stop(HalvikDaqHandle handle) {
  return halvik::capi::sessionEntry(handle, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    // Announced before waiting for controlMutex, so a tare holding it ends at once.
    halvik::capi::AnnouncedStop announced(s);
    std::lock_guard<std::mutex> control(s.controlMutex);
    s.stopReaderAndSourceLocked();
    announced.withdraw();
    return HALVIK_DAQ_OK;
  });
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_stats(HalvikDaqHandle handle,
                                                                    HalvikDaqStats* out_stats) {
  return halvik::capi::sessionEntry(handle, {{out_stats, "out_stats"}}, [&](HalvikDaqSession& s) -> HalvikDaqStatus {
    std::lock_guard<std::mutex> data(s.dataMutex);
    HalvikDaqStats stats{};
    stats.samples_received = s.samplesReceived;
    stats.samples_dropped = s.samplesDropped;
    stats.samples_invalid = s.samplesInvalid;
    stats.buffered = static_cast<std::uint32_t>(s.count);
    stats.buffer_capacity = static_cast<std::uint32_t>(halvik::capi::kRingCapacity);
    *out_stats = stats;
    return HALVIK_DAQ_OK;
  });
}

}  // extern "C"
