// Configuration of the simulated channels: input settings, measurement types, excitation,
// simulated stimuli, sensor nameplate and the user calibration.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/calibration.h"
#include "core/scale_model.h"
#include "core/units.h"
#include "sim/engineering_signals.h"
#include "sim/map_entry.h"
#include "sim/simulator.h"

namespace halvik {
namespace {

// The message used when a configuration call arrives while running_ is set.
constexpr const char* kStopBeforeConfiguring = "Stop acquisition before configuring";
constexpr const char* kUnsupportedInputMode = "Unsupported input mode";
constexpr double kSqrt2 = 1.4142135623730951;
constexpr std::string_view kLvdtLetters = "XYZUVW";

// Compares doubles exactly, so 5.0 matches but 4.9999 does not.
bool isOneOf(double value, std::initializer_list<double> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// AI1 gives X, AI6 gives W.
std::string lvdtLetter(const std::string& label) {
  if (label.empty()) return {};
  const char last = label.back();
  // The last character of the label picks the letter: AI3 gives '3', index 2, which is Z. A label
  // ending in '0', '7' or any non-digit returns that character itself.
  if (last < '1' || static_cast<std::size_t>(last - '1') >= kLvdtLetters.size()) return std::string(1, last);
  return std::string(1, kLvdtLetters[static_cast<std::size_t>(last - '1')]);
}

ScaleModel signalScale(std::string id, double factor) {
  ScaleModel scale;
  scale.id = std::move(id);
  scale.factor = factor;
  scale.offset = 0.0;
  scale.enabled = true;
  return scale;
}

}  // namespace

void Simulator::configure(const std::string& channelId, const InputSettings& settings) {
  if (running_) throw std::logic_error(kStopBeforeConfiguring);
  const ChannelDescriptor* channel = findChannel(channelId);
  if (channel == nullptr) throw std::invalid_argument("Unknown channel");

  // The new rate must equal one of the channel's supported rates, and the gain must be one of its
  // supported gains.
  const bool rateSupported = std::any_of(channel->supportedRates.begin(), channel->supportedRates.end(),
                                         [&](const SampleRate& rate) { return rate == settings.sampleRate; });
  const bool gainSupported = std::find(channel->supportedGains.begin(), channel->supportedGains.end(),
                                       settings.gain) != channel->supportedGains.end();
  // Ratiometric mode is allowed only on a bridge channel that cannot switch measurement type,
  // which is the fixed bridge channel.
  const bool ratiometricAllowed =
      !settings.ratiometric || (channel->inputKind == InputKind::Bridge && !channel->measurementSwitchable);
  if (!rateSupported || !gainSupported || !ratiometricAllowed) {
    throw std::invalid_argument("Unsupported input configuration");
  }

  // Channels on one converter share its rate and gain.
  const std::string converterId = channel->converterId;
  // Writes the settings to every channel on the same converter, including this one. With
  // measurements, setting AI1 to 6400 Hz also moves AI2 to AI6, but not DI1, DI2 or the bridge
  // channel.
  for (ChannelDescriptor& other : channels_) {
    if (other.converterId == converterId) other.settings = settings;
  }
}

void Simulator::configureMeasurementType(const std::string& channelId, MeasurementType type,
                                         std::optional<double> voltageRange) {
  // Every check up to the first write below happens before anything changes, so a rejected call
  // leaves the channel, the ranges and the stimuli as they were.
  if (running_) throw std::logic_error(kStopBeforeConfiguring);
  ChannelDescriptor* channel = findChannel(channelId);
  if (channel == nullptr || !channel->measurementSwitchable || !channel->measurement) {
    throw std::invalid_argument(kUnsupportedInputMode);
  }
  const auto& supported = channel->measurement->supported;
  if (std::find(supported.begin(), supported.end(), type) == supported.end()) {
    throw std::invalid_argument(kUnsupportedInputMode);
  }
  const bool voltageLike = type == MeasurementType::Voltage || type == MeasurementType::Iepe;
  // A range may be given only for voltage or IEPE, and only as exactly 5 V or 10 V.
  if (voltageRange && (!voltageLike || !isOneOf(*voltageRange, {5.0, 10.0}))) {
    throw std::invalid_argument("Unsupported voltage range");
  }
  // Throws std::out_of_range for a channel that has no ranges entry. Such entries are created only
  // for the analog inputs.
  AnalogRanges& ranges = requiredEntry(analogRanges_, channelId);
  const bool engineered = !voltageLike && type != MeasurementType::Bridge;
  const EngineeringSignal* signal = engineered ? engineeringSignal(type) : nullptr;
  // An engineered type with no row in kEngineeringSignals is refused before anything changes.
  if (engineered && signal == nullptr) throw std::invalid_argument(kUnsupportedInputMode);
  std::atomic<double>* simulatedVoltage = voltageLike ? &requiredEntry(voltages_, channelId) : nullptr;

  // Every check has passed; from here on the channel changes.
  double& workingRange = type == MeasurementType::Voltage ? ranges.voltageRange : ranges.iepeRange;
  if (voltageRange) workingRange = *voltageRange;
  channel->measurement->current = type;

  // Clears the fields of the previous type so they do not leak into the new one. The switch below
  // refills only the fields that fit the new type.
  channel->voltageRange.reset();
  channel->supportedVoltageRanges.clear();
  channel->supportedBridgeTypes.clear();
  channel->excitationVoltage.reset();
  channel->supportedExcitationVoltages.clear();
  switch (type) {
    case MeasurementType::Voltage:
    case MeasurementType::Iepe:
      channel->inputKind = type == MeasurementType::Voltage ? InputKind::Voltage : InputKind::Iepe;
      channel->voltageRange = workingRange;
      channel->supportedVoltageRanges = {10.0, 5.0};
      break;
    case MeasurementType::Bridge:
      channel->inputKind = InputKind::Bridge;
      channel->supportedBridgeTypes = {BridgeType::Type0, BridgeType::Type1, BridgeType::Type2};
      // Restores the excitation remembered from an earlier configureBridgeExcitation call, or 5 V
      // by default.
      channel->excitationVoltage = ranges.excitation;
      channel->supportedExcitationVoltages = {10.0, 5.0};
      break;
    default:
      channel->inputKind = InputKind::Engineered;
      break;
  }

  // Only the voltage and IEPE types set a calibration id again below. Bridge and engineered types
  // are left without one.
  channel->calibrationId.clear();
  // The id ends in the numeric value of the type, so each type gets its own sensor id.
  const std::string signalId = channel->id + "/signal/" + std::to_string(static_cast<unsigned>(type));
  const std::string defaultSerial = "DEMO-" + channel->label;

  SensorProfile sensor;
  sensor.sensorType = SensorType::Force;
  switch (type) {
    case MeasurementType::Voltage: {
      const std::string letter = lvdtLetter(channel->label);
      sensor.id = "sim-lvdt-" + letter;
      sensor.name = "LVDT 位移传感器（模拟）";
      sensor.serialNumber = "DEMO-LVDT-" + letter;
      sensor.unitSymbol = "V";
      channel->scale = signalScale("sim-voltage-v1", 1.0);
      channel->calibrationId = "sim-voltage-v1";
      break;
    }
    case MeasurementType::Iepe:
      sensor.id = signalId;
      sensor.name = "三轴加速度传感器（模拟）";
      sensor.serialNumber = "DEMO-A001";
      // Traced: the acceleration default is code 8, and voltageSensorUnit(8) gives the table
      // symbol "g(acc)".
      sensor.unitSymbol = std::string(voltageSensorUnit(defaultVoltageSensorUnit(SensorType::Acceleration)));
      channel->scale = signalScale("sim-cal-a1-g", 1.0197162129779282);
      channel->calibrationId = "sim-iepe-v1";
      break;
    case MeasurementType::Bridge:
      sensor.id = signalId;
      sensor.name = "测力传感器（模拟）";
      sensor.serialNumber = defaultSerial;
      sensor.unitSymbol = "N";
      channel->scale = signalScale("sim-cal-m1", 0.001);
      break;
    default:
      sensor.id = signalId;
      sensor.name = "模拟信号";
      sensor.serialNumber = defaultSerial;
      // signal is non-null here, because every engineered type was checked to have a row.
      sensor.unitSymbol = std::string(signal->unit);
      channel->scale = signalScale("sim-measurements-v1", 1.0);
      break;
  }
  channel->sensor = std::move(sensor);

  // A new type starts from a quiet input: no held voltage, no stimulus.
  if (simulatedVoltage != nullptr) simulatedVoltage->exchange(0.0);
  const std::lock_guard lock(vibrationMutex_);
  vibrations_.erase(channelId);
}

void Simulator::configureBridgeExcitation(const std::string& channelId, double volts) {
  if (running_) throw std::logic_error(kStopBeforeConfiguring);
  ChannelDescriptor* channel = findChannel(channelId);
  // Only a switchable input currently in bridge mode is accepted, so the fixed bridge channel is
  // refused.
  if (channel == nullptr || !channel->measurementSwitchable || channel->inputKind != InputKind::Bridge) {
    throw std::invalid_argument("此通道不支持切换桥路激励电压");
  }
  if (!isOneOf(volts, {5.0, 10.0})) throw std::invalid_argument("桥路激励电压仅支持 5 V 或 10 V");
  // Remembered in analogRanges_, so switching the input to another type and back to bridge
  // restores this excitation.
  requiredEntry(analogRanges_, channelId).excitation = volts;
  channel->excitationVoltage = volts;
}

void Simulator::setVoltage(const std::string& channelId, double volts) {
  // There is no running_ check here, unlike the configuration calls, so this may be called during
  // acquisition.
  const ChannelDescriptor* channel = findChannel(channelId);
  if (channel == nullptr || channel->inputKind != InputKind::Voltage || !channel->voltageRange ||
      !std::isfinite(volts) || std::abs(volts) > *channel->voltageRange) {
    throw std::invalid_argument("Invalid simulated voltage");
  }
  // The atomic store is picked up by the next block makeBlock builds for this channel.
  requiredEntry(voltages_, channelId).exchange(volts);
}

std::optional<double> Simulator::voltage(const std::string& channelId) const {
  const auto it = voltages_.find(channelId);
  if (it == voltages_.end()) return std::nullopt;
  return it->second.load();
}

void Simulator::setIepeRms(const std::string& channelId, double rms, double frequency) {
  const ChannelDescriptor* channel = findChannel(channelId);
  // The sine peak, √2 times the RMS value, must fit in the range, so a 10 V range allows an RMS of
  // up to about 7.07. The frequency must be at least 1 Hz and below half the current rate, for
  // example below 6400 Hz at 12800 Hz.
  const bool valid = channel != nullptr && channel->inputKind == InputKind::Iepe && std::isfinite(rms) &&
                     rms >= 0.0 && channel->voltageRange && kSqrt2 * rms <= *channel->voltageRange &&
                     std::isfinite(frequency) && frequency >= 1.0 &&
                     frequency < channel->settings.sampleRate.hertz() / 2.0;
  if (!valid) throw std::invalid_argument("无效的模拟 IEPE 电压或参考频率");
  const std::lock_guard lock(vibrationMutex_);
  // Replaces any earlier stimulus for the channel. makeBlock copies the stimulus under the same
  // mutex.
  vibrations_.insert_or_assign(channelId, VibrationSignal{rms, frequency});
}

std::optional<double> Simulator::iepeRms(const std::string& channelId) const {
  const std::lock_guard lock(vibrationMutex_);
  const auto it = vibrations_.find(channelId);
  if (it == vibrations_.end()) return std::nullopt;
  return it->second.rms;
}

void Simulator::configureSensor(const std::string& channelId, const BridgeSensorSettings& settings,
                                std::optional<std::uint32_t> sensorSerial) {
  if (running_) throw std::logic_error("请先停止采集");
  // The settings are checked before the channel is even looked up, so invalid settings throw for
  // any channel id.
  validateSensorSettings(settings);
  ChannelDescriptor* channel = findChannel(channelId);
  if (channel == nullptr || channel->inputKind != InputKind::Bridge) {
    throw std::invalid_argument("请选择桥式通道");
  }
  // Works on a copy, and the scale is assigned before the sensor, so an exception from
  // bridgeNameplateScale leaves the channel unchanged.
  SensorProfile sensor = channel->sensor;
  sensor.bridge = settings;
  // A serial of 0 is stored as "unknown". When no serial is given, the previous serial number is
  // kept.
  if (sensorSerial) sensor.serialNumber = *sensorSerial == 0 ? "unknown" : std::to_string(*sensorSerial);
  const SensorUnit* unit = nameplateUnit(settings.unit);
  // A unit code with no row in either table leaves the symbol empty.
  sensor.unitSymbol = unit != nullptr ? std::string(unit->symbol) : std::string{};
  // The nameplate describes a ratiometric bridge whatever the channel's own setting.
  InputSettings ratiometric = channel->settings;
  ratiometric.ratiometric = true;
  channel->scale = bridgeNameplateScale(ratiometric, sensor);
  channel->sensor = std::move(sensor);
}

void Simulator::saveCalibration(const std::vector<CalibrationPoint>& points, std::uint8_t /*direction*/) {
  if (running_) throw std::logic_error("请先停止采集");
  // The direction argument is ignored. Only the points that loadingScale returns are kept, and an
  // exception from loadingScale leaves the saved calibration as it was.
  savedCalibration_ = loadingScale(points, "sim-user-calibration").points;
}

// Returns a copy of the last saved points, or an empty vector if nothing has been saved.
std::vector<CalibrationPoint> Simulator::recallCalibration() { return savedCalibration_; }

}  // namespace halvik
