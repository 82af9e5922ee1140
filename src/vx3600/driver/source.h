// The data source of a real VX3600: owns the byte transport, turns every
// operation into request frames, matches replies and streams samples.
//
// Not safe for concurrent calls: the owner serialises them. While one thread
// is inside read(), another may only query channels() and the capability
// flags, or call setExcitationPreheat(), which then records the wish only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data_source.h"
#include "core/records.h"
#include "vx3600/driver/clock_ratio.h"
#include "vx3600/driver/transport.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/portable_image.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {

// Time as the driver sees it, for reply time-outs, the stall watchdog, sample
// timing and the settling pause. Empty members fall back to the steady clock
// and a real sleep; tests substitute a scripted clock.
struct SourceClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Most frames the receive queue holds; one more is an overflow, not a silent drop.
inline constexpr std::size_t kMaxQueuedFrames = 4096;

// The stored portable record itself is unusable (its commit is pending or failed, its pages
// disagree, its image fails its CRC), as opposed to a failure to talk to the instrument.
class PortableRecordFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Source : public DataSource {
 public:
  // Identifies and describes the instrument; throws (destroying the transport)
  // when it does not answer as a supported VX3600 that is idle.
  Source(std::unique_ptr<Transport> transport, SerialEndpoint endpoint, bool duplicateUsbIdentity,
         SourceClock clock = {});
  // Leaves the instrument stopped with its excitation off. Never throws.
  ~Source() override;

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // DataSource, in slot order.
  std::vector<ChannelDescriptor> channels() const override;
  void configure(const std::string& channelId, const InputSettings& settings) override;
  void configureSensor(const std::string& channelId, const BridgeSensorSettings& sensor,
                       std::optional<std::uint32_t> sensorSerial) override;
  void saveCalibration(const std::vector<CalibrationPoint>& points, std::uint8_t direction) override;
  std::vector<CalibrationPoint> recallCalibration() override;
  DeviceCalibrationTable readStoredCalibration() override;
  bool supportsTeds() const override;
  bool tedsPresent() const override;
  TedsReadout readTeds() override;
  bool supportsPortableCalibration() const override;
  std::optional<PortableLoadingCalibration> portableCalibration() const override;
  void savePortableCalibration(const PortableLoadingCalibration& calibration) override;
  bool supportsExcitationPreheat() const override;
  bool excitationPreheatEnabled() const override;
  void setExcitationPreheat(bool enabled) override;
  void start() override;
  std::vector<SampleBlockPtr> read() override;
  void stop() override;

  // The identity reply read at connect.
  const Version& identity() const { return version; }
  // Why the portable record stored at connect could not be used (its commit pending or failed,
  // or its image damaged); empty when there was none or it was read. Cleared by a verified write.
  const std::optional<std::string>& portableRecordFault() const { return portableFault; }

  // Request engine: sends one command and waits for its acknowledgement or reply.
  Frame request(std::uint8_t opcode, std::uint8_t replyKind, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                std::uint32_t p3 = 0, std::uint32_t timeoutMs = kDefaultTimeoutMs);
  // Reads the transport once and queues the decoded frames.
  void receive();

  void readSettings();
  void readSensor();
  ElectricalBank readElectricalBank(std::uint8_t bank);
  void updateVoltageDescriptor();
  void updateChannelNameplateScale();
  std::optional<PortableImage> readPortablePayload();

  // Maintenance and production (maintenance.cpp); nothing in the C interface calls them.
  void writeDeviceSerial(const std::string& serial);
  TedsReadout writeTeds(std::span<const std::uint8_t> image);
  void setCalibrationExcitation(bool on);
  void writeElectricalBanks(const std::array<ElectricalBank, kBankCount>& banks);
  // Returns true when the excitation was kept on.
  bool stopCalibrationCapture(bool keepExcitation);
  // The electrical table as last read from or written to the instrument.
  const std::array<ElectricalBank, kBankCount>& electricalTable() const { return electricalBanks; }

 private:
  SourceClock::TimePoint now() const;
  void sleepFor(std::chrono::milliseconds duration) const;
  void dropQueued();                    // queued frames and the decoder's partial frame
  Frame readPortablePage(std::uint8_t page);
  void readStoredPortableRecord();
  StoredCalibration readCalibrationTable();  // the user table in the firmware's reply format
  void drain() noexcept;
  bool stopKeepingExcitation() noexcept;

  std::unique_ptr<Transport> transport;
  SerialEndpoint endpoint;
  FrameDecoder decoder;
  std::deque<Frame> frames;
  Version version;
  DeviceStatus status;
  SensorDescriptor sensorReply;
  ChannelDescriptor adcChannel;
  ChannelDescriptor voltageChannel;
  bool electricalSupported = false;
  bool portableSupported = false;
  std::optional<PortableLoadingCalibration> portableCache;
  std::optional<std::string> portableFault;
  std::optional<std::string> tedsSerial;
  std::array<ElectricalBank, kBankCount> electricalBanks{};
  std::uint16_t requestSequence = 0;
  SequenceTracker sequenceTracker;
  std::uint64_t sampleIndex = 0;
  bool streaming = false;
  bool packetTimingSupported = false;
  bool fixedGain = false;
  bool extendedCalibration = false;
  std::atomic<bool> preheatWanted{false};
  SourceClock::TimePoint lastValidSampleAt{};
  SourceClock::TimePoint startedAt{};
  std::optional<std::uint32_t> lastDeviceMs;
  std::uint64_t deviceElapsedMs = 0;
  double hostOffsetSeconds = 0.0;
  double nextSampleSeconds = 0.0;
  ClockRatioSmoother clockRatio;
  SourceClock clock;
};

}  // namespace halvik::vx3600
