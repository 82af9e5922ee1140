// Connection handshake, descriptor set-up and teardown of the instrument driver.
#include "vx3600/driver/source.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/scale_model.h"
#include "vx3600/driver/firmware_gates.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600 {
namespace {

// Only an endpoint serial starting with this text has a trailing dash trimmed in usbIdentity.
constexpr std::string_view kUsbSerialPrefix = "VX3600-";

// Offered gains when the firmware has no fixed gain; otherwise kFixedGain alone is listed.
constexpr std::array<std::uint16_t, 6> kVariableGains{1, 2, 4, 8, 16, 32};
constexpr std::uint16_t kFixedGain = 32;
constexpr double kExcitationVolts = 5.0;

// Two lowercase hex digits per byte, high nibble first: the byte 0x1A gives "1a".
std::string hexBytes(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

// Prefers the USB serial, falling back to the port name when it is empty. When the firmware gate
// allows, a serial such as VX3600-A1- loses its one trailing dash, giving VX3600-A1.
std::string usbIdentity(const SerialEndpoint& endpoint, std::uint32_t firmware) {
  std::string identity = endpoint.usbSerial.empty() ? endpoint.port : endpoint.usbSerial;
  if (firmware::trimsUsbIdentityDash(firmware) && endpoint.usbSerial.size() >= kUsbSerialPrefix.size() &&
      endpoint.usbSerial.starts_with(kUsbSerialPrefix) && identity.ends_with('-')) {
    identity.pop_back();
  }
  return identity;
}

}  // namespace

// The steps run in a fixed order: identify sets version and the feature flags that the later steps
// test, so it must come first, and the acquiring check comes after readSettings. Any throw ends
// construction, so the destructor does not run.
Source::Source(std::unique_ptr<Transport> transportIn, SerialEndpoint endpointIn, bool duplicateUsbIdentity,
               SourceClock clockIn)
    : instrumentLink(std::move(transportIn), clockIn), endpoint(std::move(endpointIn)), clock(std::move(clockIn)) {
  adcChannel.settings = InputSettings{SampleRate{4800, 1}, 32, false};

  identify();
  describeAdcChannel(duplicateUsbIdentity);
  readSettings();
  // Another session is streaming: leave the instrument undisturbed.
  if (status.acquiring) throw std::runtime_error("设备正在采集，请先在原会话停止后重新连接");
  readSensor();
  if (electricalSupported) describeVoltageChannel();
  if (portableSupported) readStoredPortableRecord();
}

// Reads the version reply and rejects a foreign model or vendor or an unaccepted firmware. Only
// after those checks does it store the feature flags derived from the firmware number.
void Source::identify() {
  version = decodeVersion(request(kOpReadVersion));
  if (version.model != kModel || version.vendor != kVendor) {
    throw std::runtime_error("设备身份不是 HALVIK VX3600，连接已取消");
  }
  const std::uint32_t fw = firmwareNumber(version);
  if (!firmware::accepted(fw)) {
    throw std::runtime_error("该固件的数据单位尚未核实，暂不支持采集；支持 0.17.7 至 0.17.19 及 1.0.x");
  }
  portableSupported = firmware::supportsPortableCalibration(fw);
  electricalSupported = firmware::supportsElectrical(fw);
  extendedCalibration = firmware::supportsExtendedCalibration(fw);
  packetTimingSupported = firmware::supportsPacketTiming(fw);
  fixedGain = firmware::hasFixedGain(fw);
}

void Source::describeAdcChannel(bool duplicateUsbIdentity) {
  const std::uint32_t fw = firmwareNumber(version);
  std::string identity = usbIdentity(endpoint, fw);
  // Two instruments with one USB identity are told apart by the device serial, so an empty serial
  // cannot be used.
  if (duplicateUsbIdentity) {
    if (version.deviceSerial.empty()) throw std::runtime_error("USB身份重复的采集器须先设置不同的设备序列号");
    identity += "/sn/" + hexBytes(version.deviceSerial);
  }
  // With a duplicate identity, identity VX3600-A1 and device serial AB give the channel id
  // vx3600/VX3600-A1/sn/4142/ch1.
  const std::string deviceId = "vx3600/" + identity;

  adcChannel.id = deviceId + "/ch1";
  adcChannel.label = "AI1";
  adcChannel.deviceId = deviceId;
  adcChannel.deviceName = "VX3600 · " + endpoint.port + " · SN " + version.deviceSerial;
  adcChannel.converterId = deviceId + "/adc";
  adcChannel.clockId = deviceId + "/clock";
  adcChannel.inputKind = InputKind::Bridge;
  readMeasurementTypes();

  adcChannel.sensor.id = "unassigned";
  adcChannel.sensor.name = "未绑定（显示原始码）";
  adcChannel.sensor.serialNumber = "unknown";
  adcChannel.sensor.unitSymbol = "count";
  adcChannel.scale = ScaleModel{};
  adcChannel.scale.id = "vx3600-adc-raw";
  adcChannel.scale.factor = 1.0;
  adcChannel.scale.enabled = false;
  adcChannel.excitationVoltage = kExcitationVolts;
  if (fixedGain) {
    adcChannel.supportedGains = {kFixedGain};
  } else {
    adcChannel.supportedGains.assign(kVariableGains.begin(), kVariableGains.end());
  }
  // Each supported rate is stored as millihertz over 1000, keeping fractional hertz exact.
  for (const std::uint64_t mhz : kSupportedRatesMillihertz) adcChannel.supportedRates.push_back(SampleRate{mhz, 1000});
}

void Source::readMeasurementTypes() {
  // A protocol above 1 is refused, and protocol 0 is allowed only for firmware the gate accepts.
  // With protocol 0 no types are read and measurement stays as it was.
  if (version.measurementProtocol > 1 ||
      (version.measurementProtocol == 0 && !firmware::acceptsMeasurementProtocolZero(firmwareNumber(version)))) {
    throw std::runtime_error("VX3600 测量类型协议版本不兼容");
  }
  if (version.measurementProtocol == 1) {
    const Frame reply = request(kOpReadMeasurementTypes);
    MeasurementCapabilities types = decodeMeasurementTypes(reply, instrumentLink.lastSequence(), 0);
    // The reported current type must be Bridge, the input kind this channel describes.
    if (types.current != MeasurementType::Bridge) throw std::runtime_error("VX3600 当前测量类型与桥路采样协议不一致");
    adcChannel.measurement = std::move(types);
  }
}

// The electrical table read at connect, and the voltage channel derived from the ADC channel.
void Source::describeVoltageChannel() {
  const ElectricalBank bank0 = readElectricalBank(0);
  const ElectricalBank bank1 = readElectricalBank(1);
  // Both banks must carry the same table sequence; validation runs only when bank 0 is present.
  if (bank0.tableSequence != bank1.tableSequence) throw std::runtime_error("设备电气标定双组序号不一致");
  electricalBanks = {bank0, bank1};
  if (electricalBanks[0].present) validateElectricalBanks(electricalBanks);

  // Starts as a copy of the ADC channel, so ids, gains and rates carry over before the fields
  // below override it.
  voltageChannel = adcChannel;
  voltageChannel.id = adcChannel.id + "/voltage";
  voltageChannel.label = "固件校准电压";
  voltageChannel.measurement.reset();
  voltageChannel.derived = true;
  voltageChannel.electricalVoltage = true;
  voltageChannel.electricalRateIndependent = firmware::isElectricalRateIndependent(firmwareNumber(version));
  voltageChannel.sensor = SensorProfile{};
  voltageChannel.sensor.id = "firmware-electrical";
  voltageChannel.sensor.name = "设备电气标定";
  voltageChannel.sensor.serialNumber = version.deviceSerial;
  voltageChannel.sensor.unitSymbol = "µV";
  voltageChannel.scale = ScaleModel{};
  // The scale id carries the table sequence, e.g. sequence 7 gives firmware-electrical-v1/7.
  voltageChannel.scale.id = "firmware-electrical-v1/" + std::to_string(electricalBanks[0].tableSequence);
  voltageChannel.scale.factor = 0.001;  // companion nanovolts to microvolts
  voltageChannel.scale.offset = 0.0;
  voltageChannel.scale.enabled = true;
  voltageChannel.calibrated = true;
  updateVoltageDescriptor();
}

Source::~Source() {
  // Every step sits in try blocks because an exception leaving a destructor would terminate the
  // program.
  try {
    preheatWanted.exchange(false);
    stop();
    if (status.excitationOn) {
      // An earlier stop kept the bridge powered for a quick restart.
      try {
        request(kOpSetExcitation, 0);
      } catch (...) {
      }
      // The flag is cleared even when the switch-off request failed.
      status.excitationOn = false;
    }
  } catch (...) {
  }
}

SourceClock::TimePoint Source::now() const {
  // An injected clock function wins; without one the real steady clock is used, and sleepFor below
  // does the same for sleeping.
  return clock.now ? clock.now() : std::chrono::steady_clock::now();
}

void Source::sleepFor(std::chrono::milliseconds duration) const {
  if (clock.sleep) {
    clock.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace halvik::vx3600
