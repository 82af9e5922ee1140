// Input settings, sensor nameplate, excitation preheat and the capability answers.
// Every change is confirmed by reading the instrument back; the descriptors
// follow the readback, never the request.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/scale_model.h"
#include "core/units.h"
#include "vx3600/driver/source.h"

namespace halvik::vx3600 {
namespace {

// Throws unless acquisition is stopped and the id names the instrument's ADC channel, so settings
// never change under a running stream or for another channel.
void refuseUnlessIdleAdc(bool streaming, const std::string& channelId, const ChannelDescriptor& adc) {
  if (streaming || channelId != adc.id) throw std::logic_error("请先停止采集并选择 VX3600 通道");
}

// Makes a change and reads the instrument back. When either fails, reads back once more
// (its own failure ignored) so that the descriptors show what the instrument really has,
// then reports the first error.
template <typename Change, typename ReadBack>
void changeThenReadBack(Change&& change, ReadBack&& readBack) {
  try {
    change();
    readBack();
  } catch (...) {
    try {
      readBack();
    } catch (...) {
    }
    // A bare throw rethrows the error from the change or the first readback, not one from the
    // second readback.
    throw;
  }
}

// Nearest integer, halves away from zero, kept as 32 bits.
std::int32_t quantise(double value, double scale) {
  // llround rounds halves away from zero, then the value is reduced modulo 2^32: 2.5 at scale 1e6
  // gives 2500000, and -0.5 at scale 1 gives -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::llround(value * scale)));
}

}  // namespace

void Source::configure(const std::string& channelId, const InputSettings& settings) {
  refuseUnlessIdleAdc(streaming, channelId, adcChannel);
  const auto& rates = adcChannel.supportedRates;
  const auto& gains = adcChannel.supportedGains;
  const bool rateOk = std::find(rates.begin(), rates.end(), settings.sampleRate) != rates.end();
  const bool gainOk = std::find(gains.begin(), gains.end(), settings.gain) != gains.end();
  // Fixed-gain firmware always measures ratiometrically, so a request to turn that off is refused
  // before anything is sent.
  if (!rateOk || !gainOk || (fixedGain && !settings.ratiometric)) {
    throw std::invalid_argument("该固件不支持所选采集参数");
  }

  changeThenReadBack(
      [&] {
        // Only the settings that differ from the last readback are sent, so an unchanged
        // configuration sends no command.
        if (settings.ratiometric != status.ratiometric) {
          request(kOpSetRatiometric, settings.ratiometric ? 1 : 0);
        }
        if (settings.gain != status.gain) request(kOpSetGain, settings.gain);
        if (!(settings.sampleRate == adcChannel.settings.sampleRate)) {
          // The rate goes out in millihertz, rounded half up: 2.5 Hz is sent as 2500.
          const auto millihertz = static_cast<std::uint32_t>(settings.sampleRate.hertz() * 1000.0 + 0.5);
          request(kOpSetSampleRate, millihertz);
        }
      },
      [this] { readSettings(); });

  // Compared against what readSettings left in the descriptor, so an instrument that acknowledged
  // the commands but kept other values still fails here.
  const InputSettings& got = adcChannel.settings;
  if (!(got.sampleRate == settings.sampleRate) || got.gain != settings.gain || got.ratiometric != settings.ratiometric) {
    throw std::runtime_error("设备读回参数与请求不一致，请检查实际配置");
  }
}

void Source::configureSensor(const std::string& channelId, const BridgeSensorSettings& sensor,
                             std::optional<std::uint32_t> sensorSerial) {
  refuseUnlessIdleAdc(streaming, channelId, adcChannel);
  if (sensorUnit(sensor.unit) == nullptr) throw std::invalid_argument("VX3600 固件不支持所选铭牌单位");
  validateSensorSettings(sensor);
  // Stored as fixed point, sensitivity in millionths and range in thousandths; a value that rounds
  // to zero cannot be stored and is refused.
  const std::int32_t sensitivityE6 = quantise(sensor.sensitivity, 1e6);
  const std::int32_t rangeE3 = quantise(sensor.range, 1e3);
  if (sensitivityE6 == 0 || rangeE3 == 0) throw std::invalid_argument("灵敏度或量程小于设备可保存的最小精度");

  // A fresh read supplies the serial when the caller gives none, and the sensor type the unit word
  // keeps.
  readSensor();
  const std::uint32_t serial = sensorSerial.value_or(sensorReply.serialNumber);
  // The unit is added to the instrument's current sensor type shifted above it, plus the stored
  // flag, so the sensor type is written back unchanged.
  const std::uint32_t unitWord =
      sensor.unit + (static_cast<std::uint32_t>(sensorReply.sensorType) << kNameplateSensorTypeShift) + kNameplateStoredFlag;
  changeThenReadBack(
      [&] {
        request(kOpStoreSensorNameplate, serial, static_cast<std::uint32_t>(sensitivityE6), unitWord);
        request(kOpStoreSensorRange, static_cast<std::uint32_t>(rangeE3));
      },
      [this] { readSensor(); });

  // Every stored field is compared with the readback, the configured flag included, so any field
  // the instrument did not keep is reported.
  if (!sensorReply.configured || sensorReply.unit != sensor.unit || sensorReply.sensitivityE6 != sensitivityE6 ||
      sensorReply.rangeE3 != static_cast<std::uint32_t>(rangeE3) || sensorReply.serialNumber != serial) {
    throw std::runtime_error("传感器参数读回不一致，请重新连接检查设备实际值");
  }
}

bool Source::supportsTeds() const { return true; }
bool Source::tedsPresent() const { return status.tedsPresent; }
bool Source::supportsPortableCalibration() const { return portableSupported; }
bool Source::supportsExcitationPreheat() const { return electricalSupported; }
bool Source::excitationPreheatEnabled() const { return preheatWanted.load(); }

void Source::setExcitationPreheat(bool enabled) {
  if (!electricalSupported) return;
  // Nothing to send when idle and both the wish and the instrument's excitation already match it.
  if (!streaming && enabled == preheatWanted.load() && enabled == status.excitationOn) return;
  // The wish is recorded before the streaming check so that a running stream can apply it when it
  // stops.
  preheatWanted.exchange(enabled);
  // While streaming the wish takes effect at stop.
  if (streaming) return;
  try {
    request(kOpSetExcitation, enabled ? 1 : 0);
    // The status is read again so the check below compares the instrument's actual excitation, not
    // the request.
    status = decodeStatus(request(kOpReadStatus));
  } catch (...) {
    // On failure the wish falls back to the last known excitation, so wish and status agree again.
    preheatWanted.store(status.excitationOn);
    throw;
  }
  if (status.excitationOn != enabled) {
    preheatWanted.store(status.excitationOn);
    throw std::runtime_error("激励开关读回不一致，请检查设备状态");
  }
}

}  // namespace halvik::vx3600
