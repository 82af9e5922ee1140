// The simulated channel sets.
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace halvik {
namespace {

// Inputs 1 to 6 are analog (AI1 to AI6). Inputs 7 and 8 become the digital DI1 and DI2.
constexpr std::size_t kMeasurementChannelCount = 8;
constexpr std::size_t kAnalogMeasurementChannelCount = 6;

// Builds a linear scale with zero offset, so an engineering value is just the sample times the
// factor.
ScaleModel enabledLinearScale(std::string id, double factor) {
  ScaleModel scale;
  scale.id = std::move(id);
  scale.factor = factor;
  scale.offset = 0.0;
  scale.enabled = true;
  return scale;
}

// Measurement types offered by analog input i (1-based) and the type it starts with.
MeasurementCapabilities analogCapabilities(std::size_t i) {
  // AI1 and AI2 offer voltage and IEPE. AI3 and AI4 also offer charge. AI5 and AI6 offer voltage,
  // bridge, current loop and percent, and they start in bridge mode.
  if (i <= 2) return {MeasurementType::Iepe, {MeasurementType::Voltage, MeasurementType::Iepe}};
  if (i <= 4) {
    return {MeasurementType::Iepe, {MeasurementType::Voltage, MeasurementType::Iepe, MeasurementType::Charge}};
  }
  return {MeasurementType::Bridge,
          {MeasurementType::Voltage, MeasurementType::Bridge, MeasurementType::CurrentLoop,
           MeasurementType::Percent}};
}

}  // namespace

void Simulator::addBridgeChannel() {
  ChannelDescriptor channel;
  channel.id = "sim-bridge/ch1";
  channel.label = "AI1";
  channel.deviceId = "sim-bridge";
  channel.deviceName = "VX3600（模拟）";
  channel.converterId = "sim-bridge/adc";
  channel.clockId = "sim-bridge/clock";
  channel.inputKind = InputKind::Bridge;
  // Starts at 4800 Hz and gain 32, both of which are in the supported lists below, so configure
  // accepts the starting settings as they are.
  channel.settings = InputSettings{SampleRate{4800, 1}, 32, false};
  channel.supportedRates = {SampleRate{600, 1}, SampleRate{1200, 1}, SampleRate{2400, 1}, SampleRate{4800, 1}};
  channel.supportedGains = {1, 2, 4, 8, 16, 32};
  channel.sensor.id = "sensor-force-1";
  channel.sensor.name = "测力传感器（模拟）";
  channel.sensor.serialNumber = "DEMO-F001";
  // Move-assigned: assigning the literal trips a false -Wrestrict in GCC 12 at -O3.
  channel.sensor.unitSymbol = std::string("N");
  channel.sensor.sensorType = SensorType::Force;
  // makeBlock divides the simulated load by this factor, so the codes are the load times 1000.
  channel.scale = enabledLinearScale("sim-cal-1", 0.001);
  channel.calibrated = true;
  channel.excitationVoltage = 5.0;
  channels_.push_back(std::move(channel));
}

void Simulator::addMeasurementChannels() {
  for (std::size_t i = 1; i <= kMeasurementChannelCount; ++i) {
    const bool analog = i <= kAnalogMeasurementChannelCount;
    ChannelDescriptor channel;
    // Input 7 is labelled DI1 and input 8 DI2. The id is built from the label, for example
    // "sim-measurements/AI3".
    channel.label = analog ? "AI" + std::to_string(i) : "DI" + std::to_string(i - kAnalogMeasurementChannelCount);
    channel.id = "sim-measurements/" + channel.label;
    channel.deviceId = "sim-measurements";
    channel.deviceName = "多类型采集器（模拟）";
    // The digital inputs get their own converter, so a rate change through configure on an analog
    // input leaves DI1 and DI2 alone.
    channel.converterId = analog ? "sim-measurements/adc" : "sim-measurements/digital";
    channel.clockId = "sim-measurements/clock";
    channel.calibrated = true;

    if (!analog) {
      channel.inputKind = InputKind::Engineered;
      channel.settings = InputSettings{SampleRate{1000, 1}, 1, false};
      channel.supportedRates = {SampleRate{500, 1}, SampleRate{1000, 1}};
      channel.supportedGains = {1};
      channel.measurementSwitchable = false;
      channel.measurement = MeasurementCapabilities{MeasurementType::Digital, {MeasurementType::Digital}};
      channel.sensor.id = channel.id + "/signal";
      channel.sensor.name = "模拟信号";
      channel.sensor.serialNumber = "DEMO-" + channel.label;
      channel.sensor.unitSymbol = "1";
      channel.sensor.sensorType = SensorType::Force;
      channel.scale = enabledLinearScale("sim-measurements-v1", 1.0);
      channels_.push_back(std::move(channel));
      continue;
    }

    channel.settings = InputSettings{SampleRate{12800, 1}, 1, false};
    channel.supportedRates = {SampleRate{6400, 1}, SampleRate{12800, 1}};
    channel.supportedGains = {1};
    channel.measurementSwitchable = true;
    channel.measurement = analogCapabilities(i);
    // The type and id are copied here because the channel is moved into channels_ just below.
    const MeasurementType initialType = channel.measurement->current;
    const std::string id = channel.id;
    // Only the analog inputs get entries in analogRanges_ and voltages_. configureMeasurementType
    // reaches them through requiredEntry, and the voltages_ keys must not change after
    // construction.
    analogRanges_.emplace(id, AnalogRanges{});
    voltages_.try_emplace(id, 0.0);
    // The channel must be in channels_ before the call below, because configureMeasurementType
    // finds it by id. The call is accepted because running_ is still false.
    channels_.push_back(std::move(channel));
    // Fills the type-dependent fields: input kind, ranges, sensor and scale.
    configureMeasurementType(id, initialType, std::nullopt);
  }
}

}  // namespace halvik
