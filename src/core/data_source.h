// The interface every acquisition back end implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/teds_records.h"

namespace halvik {

// Abstract back end. channels, configure, start, read and stop must be provided; every other
// member has a default that refuses, answers false or returns nothing.
class DataSource {
 public:
  // Virtual so that a session owning a back end through a DataSource pointer, such as the
  // Simulator made in halvik_daq_open_simulator, runs that back end's destructor.
  virtual ~DataSource() = default;

  virtual std::vector<ChannelDescriptor> channels() const = 0;
  // The source that performs calibration work for a physical channel.
  virtual DataSource& calibrationSource(const std::string& channelId);
  // Both overloads are virtual; the non-const base version calls the const one.
  virtual const DataSource& calibrationSource(const std::string& channelId) const;
  virtual void configure(const std::string& channelId, const InputSettings& settings) = 0;
  virtual void configureMeasurementType(const std::string& channelId, MeasurementType type,
                                        std::optional<double> voltageRange);
  virtual void configureBridgeExcitation(const std::string& channelId, double volts);
  virtual void configureSensor(const std::string& channelId, const BridgeSensorSettings& sensor,
                               std::optional<std::uint32_t> sensorSerial);
  virtual void saveCalibration(const std::vector<CalibrationPoint>& points, std::uint8_t direction);
  virtual std::vector<CalibrationPoint> recallCalibration();
  virtual DeviceCalibrationTable readStoredCalibration();
  // Defaults to false, and the base readTeds throws, so back ends with TEDS override both
  // together.
  virtual bool supportsTeds() const;
  virtual bool tedsPresent() const;
  virtual TedsReadout readTeds();
  virtual bool supportsPortableCalibration() const;
  virtual std::optional<PortableLoadingCalibration> portableCalibration() const;
  virtual void savePortableCalibration(const PortableLoadingCalibration& calibration);
  virtual bool supportsExcitationPreheat() const;
  virtual bool excitationPreheatEnabled() const;
  virtual void setExcitationPreheat(bool enabled);
  virtual void start() = 0;
  virtual std::vector<SampleBlockPtr> read() = 0;
  virtual void stop() = 0;

 protected:
  // Protected constructor and copy operations keep DataSource from being made or copied on its
  // own, while derived back ends can still use them.
  DataSource() = default;
  DataSource(const DataSource&) = default;
  DataSource& operator=(const DataSource&) = default;
};

}  // namespace halvik
