// The session behind a HalvikDaqHandle: one data source, the channel it serves, the scale in
// force, and the reader thread that fills the sample ring.
//
// Locks: controlMutex serialises configuration and control; dataMutex guards the buffer, the
// scale in force and the statistics. Always controlMutex before dataMutex. The reader thread
// takes dataMutex, and controlMutex only after a failure, by polling try_lock and giving up once
// stopRequested is set, so joining it while holding controlMutex cannot deadlock. Calls that reach
// the source's device I/O run only under controlMutex; the reader's read is the one exception, and
// while it runs the source only records what control calls ask of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/data_source.h"
#include "core/records.h"
#include "halvik_daq.h"

namespace halvik::vx3600 {
class Source;
}

namespace halvik::capi {

inline constexpr std::uint64_t kRingCapacity = HALVIK_DAQ_BUFFER_CAPACITY;
inline constexpr std::uint64_t kRingMask = kRingCapacity - 1;
static_assert((kRingCapacity & kRingMask) == 0, "ring index arithmetic masks");

// Sample flag bits the session sets or reads; other block status bits pass through.
inline constexpr std::uint32_t kFlagAlarm = HALVIK_DAQ_FLAG_ALARM;
inline constexpr std::uint32_t kFlagGap = HALVIK_DAQ_FLAG_DISCONTINUITY;
inline constexpr std::uint32_t kFlagOutsideRange = HALVIK_DAQ_FLAG_OUT_OF_RANGE;
inline constexpr std::uint32_t kFlagNotFinite = HALVIK_DAQ_FLAG_NOT_FINITE;

// A block's status becomes its samples' flags unchanged, so each status bit must be the flag
// the header documents for it.
static_assert(kBlockAlarm == HALVIK_DAQ_FLAG_ALARM);
static_assert(kBlockSamplesLost == HALVIK_DAQ_FLAG_DISCONTINUITY);
static_assert(kBlockSimulated == HALVIK_DAQ_FLAG_SIMULATED);
static_assert(kBlockOutsideElectricalRange == HALVIK_DAQ_FLAG_OUT_OF_RANGE);
static_assert(kBlockUnusableSamples == HALVIK_DAQ_FLAG_NOT_FINITE);

// Scaling in force (activeScaling) and requested (scalingMode).
inline constexpr std::int32_t kScalingAuto = 0;
inline constexpr std::int32_t kScalingNameplate = 1;
inline constexpr std::int32_t kScalingPortable = 2;
inline constexpr std::int32_t kScalingRaw = 3;

inline constexpr const char* kSimulatorResource = "simulator://vx3600";

// A real instrument's identity reply, copied when it was opened; the device information
// record reports it. Simulator sessions have none.
struct InstrumentIdentity {
  std::string model;
  std::string vendor;
  std::string serial;
  std::uint8_t firmwareMajor = 0;
  std::uint8_t firmwareMinor = 0;
  std::uint8_t firmwarePatch = 0;
};

}  // namespace halvik::capi

struct HalvikDaqSession {
  HalvikDaqSession();
  ~HalvikDaqSession();
  HalvikDaqSession(const HalvikDaqSession&) = delete;
  HalvikDaqSession& operator=(const HalvikDaqSession&) = delete;

  bool hasSource() const noexcept { return source != nullptr; }

  // Caller holds controlMutex. Never throws.
  void stopReaderAndSourceLocked() noexcept;
  // Caller holds controlMutex (or owns the unpublished session). Throws; on a throw the scale
  // in force, the tare and the buffer stay as they were.
  void refreshChannelsAndScale();
  // Body of the reader thread; `servedChannel` is the channel id at start, private to the thread.
  void readerLoop(std::string servedChannel) noexcept;
  // Caller holds dataMutex. Scales, flags and stores the samples of `servedChannel` in one batch
  // of blocks, all with the same scale and tare; true when at least one record was stored.
  bool storeBatchLocked(std::span<const halvik::SampleBlockPtr> blocks, const std::string& servedChannel);
  // Caller holds dataMutex through `lock`. Returns 0, or a failure status with the calling
  // thread's last error set.
  HalvikDaqStatus waitForSamplesLocked(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs);
  // Caller holds dataMutex: copies the reader's failure text to the last error, returns its status.
  HalvikDaqStatus reportReaderFailureLocked() const;
  // Caller holds dataMutex.
  void clearBufferLocked() noexcept {
    head = 0;
    count = 0;
  }
  // Caller holds dataMutex. Empties the buffer; when records go unread, the next stored record
  // carries the discontinuity flag, so that no reader loses samples without a mark.
  void discardBufferLocked() noexcept {
    if (count > 0) gapPending = true;
    clearBufferLocked();
  }
  // Called by a stop or close before it waits for controlMutex, holding no lock: a tare that holds
  // controlMutex ends now instead of at the end of its window. Takes dataMutex only.
  void announceStop() noexcept;
  // Withdraws one announceStop once that stop has run (while it still holds controlMutex, so a
  // tare that starts after it is not cancelled).
  void withdrawStop() noexcept;
  const HalvikDaqSample& recordAtLocked(std::uint64_t i) const noexcept {
    return ring[(head + i) & halvik::capi::kRingMask];
  }

  std::mutex controlMutex;                                        // taken first
  std::mutex dataMutex;                                           // taken second
  std::condition_variable dataReady;                              // waited on with dataMutex
  std::unique_ptr<halvik::DataSource> source;                     // set before publication; controlMutex for calls (reader: read only)
  halvik::vx3600::Source* device = nullptr;                       // set before publication; non-owning view of source
  std::optional<halvik::capi::InstrumentIdentity> identity;       // set before publication
  bool simulated = false;                                         // set before publication
  bool running = false;                                           // dataMutex
  std::atomic<bool> stopRequested{false};                         // atomic, written under controlMutex
  std::thread reader;                                             // controlMutex
  std::string resource;                                           // set before publication
  std::string channelId;                                          // controlMutex
  halvik::ChannelDescriptor channel;                              // controlMutex
  std::optional<halvik::ChannelDescriptor> voltageCompanion;      // controlMutex
  std::optional<halvik::BridgeSensorSettings> sensorOverride;     // controlMutex
  std::string sensorOverrideUnitText;                             // controlMutex
  std::int32_t scalingMode = halvik::capi::kScalingAuto;          // controlMutex
  std::int32_t activeScaling = halvik::capi::kScalingRaw;         // dataMutex
  halvik::ScaleModel scale;                                       // dataMutex
  std::string unitText = "count";                                 // dataMutex
  double tareOffset = 0.0;                                        // dataMutex
  double lastValidValue = 0.0;                                    // dataMutex
  bool hasLastValidValue = false;                                 // dataMutex
  bool gapPending = false;                                        // dataMutex
  std::uint32_t stopsWaiting = 0;                                 // dataMutex: announced stops and closes
  std::unique_ptr<HalvikDaqSample[]> ring;                        // dataMutex (contents)
  std::uint64_t head = 0;                                         // dataMutex
  std::uint64_t count = 0;                                        // dataMutex
  std::uint64_t samplesReceived = 0;                              // dataMutex
  std::uint64_t samplesDropped = 0;                               // dataMutex
  std::uint64_t samplesInvalid = 0;                               // dataMutex
  HalvikDaqStatus readerStatus = HALVIK_DAQ_OK;                   // dataMutex
  std::string readerError;                                        // dataMutex
};

namespace halvik::capi {

// One announced stop for the length of a stop call (see announceStop).
class AnnouncedStop {
 public:
  explicit AnnouncedStop(HalvikDaqSession& session) noexcept : session_(session) { session_.announceStop(); }
  ~AnnouncedStop() { withdraw(); }
  AnnouncedStop(const AnnouncedStop&) = delete;
  AnnouncedStop& operator=(const AnnouncedStop&) = delete;
  void withdraw() noexcept {
    if (active_) session_.withdrawStop();
    active_ = false;
  }

 private:
  HalvikDaqSession& session_;
  bool active_ = true;
};

struct SessionSetup {
  std::unique_ptr<DataSource> source;
  bool simulated = false;
  std::string resource;
  vx3600::Source* device = nullptr;  // the driver, when `source` is one
  std::optional<InstrumentIdentity> identity;
};

// Builds a session over a source and runs its first refresh, ready to be handed out as a
// handle. Throws what the refresh throws; the source is then destroyed with the session.
std::unique_ptr<HalvikDaqSession> makeSession(SessionSetup setup);

}  // namespace halvik::capi
