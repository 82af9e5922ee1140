// Plain value records shared by every data source, the session and the codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvik {

enum class InputKind : std::int32_t { Bridge = 0, Iepe = 1, Voltage = 2, Engineered = 3 };

// 6 and 7 carry no meaning and are refused wherever a type is checked.
enum class MeasurementType : std::uint8_t {
  Voltage = 0,
  Iepe = 1,
  Charge = 2,
  Bridge = 3,
  CurrentLoop = 4,
  Percent = 5,
  Digital = 8,
};

enum class SensorType : std::uint8_t { Force = 0, Acceleration = 1, Displacement = 2, Voltage = 3 };

// Bridge wiring variant; carried, never interpreted.
enum class BridgeType : std::int32_t { Type0 = 0, Type1 = 1, Type2 = 2 };

// A rate as a fraction in samples per second; valid when both parts are non-zero.
struct SampleRate {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;

  // Compares reduced fractions when both are valid, the raw parts otherwise.
  bool operator==(const SampleRate& other) const;
  double hertz() const;
  double secondsAt(std::uint64_t sampleIndex) const;
};

struct InputSettings {
  SampleRate sampleRate;
  std::uint16_t gain = 1;
  bool ratiometric = false;
};

struct CalibrationPoint {
  double input = 0.0;
  double value = 0.0;
};

struct BridgeSensorSettings {
  std::uint8_t unit = 0;
  double sensitivity = 0.0;  // mV/V
  double range = 0.0;        // in the nameplate's unit
  bool configured = false;
};

struct VoltageNameplateSettings {
  double sensitivity = 0.0;
  double offset = 0.0;
  std::uint8_t unit = 0;
  double range = 0.0;
};

struct SensorProfile {
  std::string id;
  std::string name;
  std::string serialNumber;
  std::string unitSymbol;
  std::optional<BridgeSensorSettings> bridge;
  SensorType sensorType = SensorType::Force;
  std::optional<VoltageNameplateSettings> voltage;
};

// The instrument's electrical table for the channel's present gain and rate.
struct DeviceElectricalProfile {
  std::uint32_t tableSequence = 0;
  std::uint32_t conditionWord = 0;
  std::uint32_t rateMillihertz = 0;
  std::uint16_t gain = 0;
  bool mode = false;
  std::vector<CalibrationPoint> points;  // input: converter code, value: microvolts
};

struct MeasurementCapabilities {
  MeasurementType current = MeasurementType::Voltage;
  std::vector<MeasurementType> supported;
};

// Carried with a channel; no source of this library fills it.
struct PhysicalQuantity {
  std::string name;
  std::string symbol;
  std::uint8_t code = 0;
};

// Turns a channel's scale input into an engineering value.
struct ScaleModel {
  std::string id;
  double factor = 1.0;
  double offset = 0.0;
  bool enabled = false;
  std::vector<CalibrationPoint> points;
  bool electricalInput = false;
  std::optional<double> fullScale;
  std::optional<double> referenceFrequency;
  double baseOffset = 0.0;
};

struct ChannelDescriptor {
  std::string id;
  std::string label;
  std::string deviceId;
  std::string deviceName;
  std::string converterId;
  std::string clockId;
  InputKind inputKind = InputKind::Bridge;
  InputSettings settings;
  std::vector<SampleRate> supportedRates;
  std::vector<std::uint16_t> supportedGains;
  SensorProfile sensor;
  ScaleModel scale;
  bool calibrated = false;
  bool derived = false;
  bool electricalVoltage = false;
  bool electricalRateIndependent = false;
  std::optional<DeviceElectricalProfile> electrical;
  bool electricalTableComplete = false;
  bool measurementSwitchable = false;
  std::optional<double> voltageRange;
  std::string calibrationId;
  std::vector<double> supportedVoltageRanges;
  BridgeType bridgeType = BridgeType::Type0;
  std::vector<BridgeType> supportedBridgeTypes;
  std::optional<double> excitationVoltage;
  std::vector<double> supportedExcitationVoltages;
  std::optional<double> bridgeInputLimit;  // mV/V
  std::optional<MeasurementCapabilities> measurement;
  std::optional<PhysicalQuantity> quantity;
};

// Status bits of a block. Sources set the first three, the electrical reconstruction the last
// two; the C interface hands them on as sample flags, bit for bit.
inline constexpr std::uint32_t kBlockAlarm = 0x01;         // the instrument flagged the packet
inline constexpr std::uint32_t kBlockSamplesLost = 0x02;   // samples were lost just before the block
inline constexpr std::uint32_t kBlockSimulated = 0x04;     // made by the simulator
inline constexpr std::uint32_t kBlockOutsideElectricalRange = 0x08;
inline constexpr std::uint32_t kBlockUnusableSamples = 0x10;

// The unit of data a source returns; immutable once published.
struct SampleBlock {
  std::string channelId;
  std::uint64_t firstIndex = 0;
  SampleRate sampleRate;
  std::uint32_t status = 0;
  std::variant<std::vector<std::int32_t>, std::vector<double>> samples;
  std::optional<double> timeAnchor;
  std::optional<std::uint32_t> deviceTimeMs;
  std::optional<double> samplePeriod;
  std::shared_ptr<const SampleBlock> companion;  // electrical voltage in nanovolts

  std::size_t size() const;
  double rawAt(std::size_t index) const;
  double scaleInputAt(std::size_t index, const ScaleModel& scale) const;
  bool outsideScale(double input, const ScaleModel& scale) const;
  double secondsAt(std::size_t index) const;
};

using SampleBlockPtr = std::shared_ptr<const SampleBlock>;

struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
  bool flagged = false;
  bool breakBefore = false;
};

// The instrument's user calibration table as stored.
struct DeviceCalibrationTable {
  bool valid = false;
  std::uint8_t code = 0;
  std::uint16_t gain = 0;
  bool option = false;
  SampleRate sampleRate;
  std::vector<CalibrationPoint> points;  // input: raw code, value: thousandths of the unit
};

// A loading calibration that can be stored on the instrument and carried elsewhere.
struct PortableLoadingCalibration {
  std::vector<CalibrationPoint> points;  // input: bridge microvolts, value: load
  BridgeSensorSettings sensor;
  std::string sensorSerial;
  std::string scaleId;
  std::uint32_t electricalTableId = 0;
  std::uint16_t gain = 0;
  std::uint8_t direction = 0;
  std::uint8_t wiring = 0;
  bool ratiometric = false;
  bool boundToInstrument = false;

  // True for a "multipoint/..." record, which carries its own output.
  bool hasIndependentOutput() const;
};

}  // namespace halvik
