// A data source that needs no hardware: fixed simulated channels and synthetic samples.
//
// Opening a simulated instrument for a session:
//   auto source = std::make_unique<halvik::Simulator>(halvik::SimulationScenario::bridgeOnly);
// then use it only through halvik::DataSource (channels, configure, configureSensor, start,
// read, stop). read() sleeps 10 ms to pace the reader loop, then returns the samples that are
// due since start() by the clock; call it from one thread at a time. setVoltage and setIepeRms
// may be called from any thread while read() runs; every other call must be serialised by the
// caller (the session's lock) and, except for channels(), is refused while running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data_source.h"
#include "core/records.h"
#include "sim/simulation_clock.h"

namespace halvik {

enum class SimulationScenario : std::uint32_t {
  bridgeOnly = 0,        // one bridge channel
  withMeasurements = 1,  // the bridge channel, AI1 to AI6 and DI1, DI2
};

class Simulator final : public DataSource {
 public:
  // Ranges remembered per switchable analog channel across measurement-type changes.
  struct AnalogRanges {
    double voltageRange = 10.0;  // V, measurement type voltage
    double iepeRange = 10.0;     // V, measurement type IEPE
    double excitation = 5.0;     // V, measurement type bridge
  };

  // The configured IEPE stimulus of a channel.
  struct VibrationSignal {
    double rms = 0.0;        // V RMS
    double frequency = 0.0;  // Hz
  };

  // An unknown scenario value builds bridgeOnly. Without a clock the steady clock is used.
  explicit Simulator(SimulationScenario scenario = SimulationScenario::bridgeOnly,
                     std::shared_ptr<SimulationClock> clock = nullptr);

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::vector<ChannelDescriptor> channels() const override;
  void configure(const std::string& channelId, const InputSettings& settings) override;
  void configureMeasurementType(const std::string& channelId, MeasurementType type,
                                std::optional<double> voltageRange) override;
  void configureBridgeExcitation(const std::string& channelId, double volts) override;
  void configureSensor(const std::string& channelId, const BridgeSensorSettings& sensor,
                       std::optional<std::uint32_t> sensorSerial) override;
  void saveCalibration(const std::vector<CalibrationPoint>& points, std::uint8_t direction) override;
  std::vector<CalibrationPoint> recallCalibration() override;

  // Simulated input of a voltage channel; allowed while running, seen by the next read.
  void setVoltage(const std::string& channelId, double volts);
  std::optional<double> voltage(const std::string& channelId) const;
  // Sine stimulus of an IEPE channel; allowed while running, seen by the next read.
  void setIepeRms(const std::string& channelId, double rms, double frequency);
  std::optional<double> iepeRms(const std::string& channelId) const;

  void start() override;
  std::vector<SampleBlockPtr> read() override;
  void stop() override;

 private:
  void addBridgeChannel();
  void addMeasurementChannels();
  ChannelDescriptor* findChannel(const std::string& channelId);
  const ChannelDescriptor* findChannel(const std::string& channelId) const;
  SampleBlockPtr makeBlock(const ChannelDescriptor& channel, std::size_t position, std::uint64_t first,
                           std::uint64_t count) const;

  std::vector<ChannelDescriptor> channels_;
  std::unordered_map<std::string, AnalogRanges> analogRanges_;
  // Keys are fixed after construction, so setVoltage and read may share the map.
  std::unordered_map<std::string, std::atomic<double>> voltages_;
  mutable std::mutex vibrationMutex_;
  std::unordered_map<std::string, VibrationSignal> vibrations_;
  std::unordered_map<std::string, std::uint64_t> sampleCounters_;
  SimulationClock::TimePoint startTime_{};
  std::atomic<bool> running_{false};
  std::vector<CalibrationPoint> savedCalibration_;
  std::shared_ptr<SimulationClock> clock_;
};

}  // namespace halvik
