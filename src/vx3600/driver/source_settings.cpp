// Status, sensor and electrical-table queries, and the channel descriptors they refresh.
#include <stdexcept>
#include <string>

#include "core/scale_model.h"
#include "core/units.h"
#include "vx3600/driver/source.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600 {
namespace {

// Bank points keep codes with extra fraction precision, and multiplying by this turns them back
// into converter codes: a bank code of 3 × kElectricalCodeScale becomes 3.0.
constexpr double kCodesPerBankUnit = 1.0 / kElectricalCodeScale;
// Bank points hold nanovolts, and the profile holds microvolts, so 2500 nV becomes 2.5.
constexpr double kNanovoltsPerMicrovolt = 1000.0;
// Excitation used for the electrical nameplate scale when the ADC channel reports none.
constexpr double kDefaultExcitationVolts = 5.0;

}  // namespace

// The ADC channel is always slot 0. The voltage channel is listed only when the firmware sends
// electrical values.
std::vector<ChannelDescriptor> Source::channels() const {
  std::vector<ChannelDescriptor> list{adcChannel};
  if (electricalSupported) list.push_back(voltageChannel);
  return list;
}

// Refreshes the status, copies rate, gain and ratiometric mode into the ADC descriptor, and then
// recomputes the scales that depend on them. start() calls it before every acquisition.
void Source::readSettings() {
  status = decodeStatus(request(kOpReadStatus));
  // A zero rate or gain cannot describe an acquisition. The message tells apart an ADC that
  // reports ready from one that does not.
  if (status.rateMillihertz == 0 || status.gain == 0) {
    if (status.adcReady) throw std::runtime_error("VX3600 返回无效采集配置");
    throw std::runtime_error("VX3600 ADC未就绪，返回无效采集配置；请检查ADS1263通信和供电");
  }
  // The rate arrives in millihertz: 1000 Hz comes as 1000000 and becomes SampleRate{1000000,
  // 1000}.
  adcChannel.settings.sampleRate = SampleRate{status.rateMillihertz, 1000};
  adcChannel.settings.gain = status.gain;
  adcChannel.settings.ratiometric = status.ratiometric;
  // updateVoltageDescriptor ends by recomputing the nameplate scale itself, so each branch
  // recomputes it once.
  if (electricalSupported) {
    updateVoltageDescriptor();
  } else {
    updateChannelNameplateScale();
  }
}

void Source::readSensor() {
  sensorReply = decodeSensor(request(kOpReadSensor));
  SensorProfile& sensor = adcChannel.sensor;
  BridgeSensorSettings bridge;
  bridge.unit = sensorReply.unit;
  // These are fixed-point fields: sensitivityE6 2000000 gives 2.0, and rangeE3 50000 gives 50.0.
  bridge.sensitivity = static_cast<double>(sensorReply.sensitivityE6) / 1e6;
  bridge.range = static_cast<double>(sensorReply.rangeE3) / 1e3;
  bridge.configured = sensorReply.configured;
  sensor.bridge = bridge;
  sensor.sensorType = static_cast<SensorType>(sensorReply.sensorType);
  sensor.serialNumber = sensorReply.serialNumber == 0 ? "unknown" : std::to_string(sensorReply.serialNumber);
  // The unit is looked up only for a configured sensor. An unconfigured sensor, or a unit the
  // table lacks, shows "count".
  const SensorUnit* unit = sensorReply.configured ? sensorUnit(sensorReply.unit) : nullptr;
  sensor.unitSymbol = unit != nullptr ? std::string(unit->symbol) : "count";
  sensor.name = sensorReply.configured ? "手动配置传感器" : "未设置传感器参数";
  // Sensitivity and range feed the nameplate scale, so it is rebuilt after every sensor read.
  updateChannelNameplateScale();
}

ElectricalBank Source::readElectricalBank(std::uint8_t bank) {
  // Only banks 0 and 1 exist, and reading one is refused while streaming.
  if (!electricalSupported || bank > 1 || streaming) {
    throw std::logic_error("请停止采样；设备电气表需要固件0.17.11或0.17.12");
  }
  ElectricalBank decoded = decodeElectricalBank(request(kOpReadElectricalBank, bank));
  // A reply for a different bank than the one asked for is rejected rather than stored under the
  // wrong index.
  if (decoded.bank != bank) throw std::runtime_error("电气表读回组号不一致");
  return decoded;
}

void Source::updateVoltageDescriptor() {
  voltageChannel.settings = adcChannel.settings;
  // The table counts as complete only when both banks have been read.
  voltageChannel.electricalTableComplete = electricalBanks[0].present && electricalBanks[1].present;
  const ElectricalBank& bank = electricalBanks[electricalBankFor(adcChannel.settings.sampleRate.hertz())];
  // The profile is cleared first, so an absent bank for the current rate leaves no profile from a
  // previous rate.
  voltageChannel.electrical.reset();
  if (!bank.present) {
    updateChannelNameplateScale();
    return;
  }
  DeviceElectricalProfile profile;
  profile.tableSequence = bank.tableSequence;
  profile.conditionWord = bank.conditionWord;
  profile.rateMillihertz = bank.rateMillihertz;
  profile.gain = bank.gain;
  profile.mode = bank.mode != 0;
  profile.points.reserve(bank.points.size());
  for (const auto& [code, nanovolts] : bank.points) {
    profile.points.push_back(CalibrationPoint{static_cast<double>(code) * kCodesPerBankUnit,
                                              static_cast<double>(nanovolts) / kNanovoltsPerMicrovolt});
  }
  voltageChannel.electrical = std::move(profile);
  // The table sequence is part of the scale id, so each table version gets its own id.
  voltageChannel.scale.id = "firmware-electrical-v1/" + std::to_string(bank.tableSequence);
  updateChannelNameplateScale();
}

void Source::updateChannelNameplateScale() {
  const std::optional<DeviceElectricalProfile>& table = voltageChannel.electrical;
  // The electrical nameplate needs a table of at least two points taken at the current gain.
  // Otherwise the plain bridge nameplate is used.
  if (electricalSupported && table && table->points.size() >= 2 && table->gain == adcChannel.settings.gain) {
    adcChannel.scale = bridgeElectricalNameplateScale(adcChannel.settings, adcChannel.sensor,
                                                      adcChannel.excitationVoltage.value_or(kDefaultExcitationVolts));
  } else {
    adcChannel.scale = bridgeNameplateScale(adcChannel.settings, adcChannel.sensor);
  }
  // A channel left on raw converter codes is not delivered calibrated.
  adcChannel.calibrated = adcChannel.scale.enabled;
}

}  // namespace halvik::vx3600
