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
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data_source.h"
#include "core/records.h"
#include "vx3600/driver/block_pool.h"
#include "vx3600/driver/instrument_link.h"
#include "vx3600/driver/packet_clock.h"
#include "vx3600/driver/transport.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/portable_image.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {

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

  // The link every request of this Source goes through.
  InstrumentLink& link() { return instrumentLink; }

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
  // One operation, its reply kind and time-out from the opcode table.
  Frame request(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    return instrumentLink.request(opcode, p1, p2, p3);
  }
  // Steps of the constructor, in the order they talk to the instrument.
  void identify();
  void describeAdcChannel(bool duplicateUsbIdentity);
  void readMeasurementTypes();
  void describeVoltageChannel();
  // Steps of read(), one sample packet each.
  void takePacket(const Frame& frame, std::vector<SampleBlockPtr>& out);
  void checkNegotiatedFormat(const Frame& frame, const SampleFrame& packet) const;
  std::uint32_t skipLostPackets(const SampleFrame& packet);  // frames lost before this one
  std::shared_ptr<SampleBlock> codeBlock(const SampleFrame& packet, std::uint32_t n, std::uint32_t lost);
  const std::vector<CalibrationPoint>* electricalTableFor(const SampleFrame& packet) const;
  void appendWithCompanions(const std::shared_ptr<SampleBlock>& packetBlock, const SampleFrame& packet,
                            std::uint32_t n, std::vector<SampleBlockPtr>& out);
  Frame readPortablePage(std::uint8_t page);
  void readStoredPortableRecord();
  StoredCalibration readCalibrationTable();  // the user table in the firmware's reply format
  bool stopKeepingExcitation() noexcept;

  InstrumentLink instrumentLink;
  SerialEndpoint endpoint;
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
  std::uint64_t sampleIndex = 0;
  bool streaming = false;
  bool packetTimingSupported = false;
  bool fixedGain = false;
  bool extendedCalibration = false;
  std::atomic<bool> preheatWanted{false};
  SourceClock::TimePoint lastValidSampleAt{};
  SourceClock::TimePoint startedAt{};
  PacketClock packetClock;
  BlockPool codeBlocks;     // the ADC channel's blocks handed out by read()
  BlockPool voltageBlocks;  // their voltage companions
  SourceClock clock;
};

}  // namespace halvik::vx3600
