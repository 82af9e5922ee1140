#include "vx3600/emulator/emulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "core/units.h"
#include "vx3600/emulator/companion_rule.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/instrument.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/samples.h"
#include "vx3600/protocol/teds.h"

namespace halvik::vx3600::emu {
namespace {

constexpr std::uint32_t kFw0_13 = firmwareNumber(0, 13, 0);
constexpr std::uint32_t kFw0_14 = firmwareNumber(0, 14, 0);
constexpr std::uint32_t kFw0_17_8 = firmwareNumber(0, 17, 8);
constexpr std::uint32_t kFw0_17_9 = firmwareNumber(0, 17, 9);
constexpr std::uint32_t kFw0_17_11 = firmwareNumber(0, 17, 11);
constexpr std::uint32_t kFw0_17_12 = firmwareNumber(0, 17, 12);
constexpr std::uint32_t kFw0_17_13 = firmwareNumber(0, 17, 13);
constexpr std::uint32_t kFw0_17_17 = firmwareNumber(0, 17, 17);
constexpr std::uint32_t kFw0_17_18 = firmwareNumber(0, 17, 18);

constexpr std::int32_t kCodeMax = kConverterCodeMax;
constexpr std::int32_t kCodeMin = kConverterCodeMin;
constexpr double kCodeFullScale = kConverterFullScaleCode;
constexpr std::array<std::uint16_t, 6> kGains{1, 2, 4, 8, 16, 32};
constexpr std::size_t kPortableChunks = kPortableImageBytes / 8;
constexpr std::uint64_t kPortableAllChunks = (std::uint64_t{1} << kPortableChunks) - 1;
constexpr std::size_t kMaxDeviceSerial = 24;

std::uint32_t nextSequence(std::uint32_t sequence) { return sequence + 1 == 0 ? 1 : sequence + 1; }

std::string hex2(std::uint32_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(v & 0xFF));
  return text;
}

}  // namespace

bool acceptsRate(std::uint32_t rateMillihertz) {
  return isSupportedRate(rateMillihertz);
}

bool acceptsGain(const FirmwareVersion& firmware, std::uint32_t gain) {
  const bool fixed = firmwareNumber(firmware.major, firmware.minor, 0) >= kFw0_14;
  return std::find(kGains.begin(), kGains.end(), gain) != kGains.end() && (!fixed || gain == kBankGain);
}

bool acceptsRatiometric(const FirmwareVersion& firmware, std::uint32_t ratiometric) {
  const bool fixed = firmwareNumber(firmware.major, firmware.minor, 0) >= kFw0_14;
  return ratiometric <= 1 && (!fixed || ratiometric == 1);
}

double LoadSignal::at(double seconds) const {
  if (custom) return custom(seconds);
  return offset + amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * seconds);
}

TedsBridgeWriteSpec EmulatorConfig::defaultTedsSpec() {
  TedsBridgeWriteSpec sheet;
  sheet.manufacturerId = 13721;  // HALVIK
  sheet.modelNumber = 1000;
  sheet.versionLetter = 'A';
  sheet.versionNumber = 2;
  sheet.serialNumber = 2401170;
  sheet.manufacturerText = "HALVIK";
  sheet.modelText = "HLC-1000N";
  sheet.typeText = "S-beam";
  sheet.unit = 4;  // N
  sheet.minPhysical = 0.0;
  sheet.maxPhysical = 1000.0;
  sheet.sensitivity = 2.0;
  sheet.bridgeType = 2;  // full bridge
  sheet.impedance = 350.0;
  sheet.responseTime = 0.0001;
  sheet.excitationNominal = 5.0;
  sheet.excitationMin = 1.0;
  sheet.excitationMax = 10.0;
  sheet.calibrationDays = 9500;
  sheet.calibrationInitials = "HVK";
  sheet.calibrationPeriod = 365;
  sheet.measurementId = 1;
  return sheet;
}

std::vector<std::uint8_t> EmulatorConfig::defaultTedsMemory() {
  const TedsImage image = encodeTedsBridgeImage(defaultTedsSpec());
  return {image.begin(), image.end()};
}

std::array<ElectricalBank, 2> EmulatorConfig::defaultElectricalBanks(const ConverterModel& converter,
                                                                     std::uint32_t sequence) {
  // The table inverts the converter model exactly at its points, so the
  // instrument's own companion values agree with the voltage it converts.
  const double nanovoltsPerCode =
      converter.excitationVolts * 1e9 / (converter.gainError * kBankGain * kCodeFullScale);
  std::array<ElectricalBank, 2> banks{};
  for (std::uint8_t b = 0; b < 2; ++b) {
    ElectricalBank& bank = banks[b];
    bank.present = true;
    bank.bank = b;
    bank.variant = 2;
    bank.mode = b == 0 ? 1 : 0;
    bank.gain = kBankGain;
    bank.tableSequence = sequence;
    bank.rateMillihertz = b == 0 ? 10000 : 1200000;
    bank.conditionWord = kBankConditionWord;
    bank.reserved = 0;
    for (const std::int32_t code : {-8000000, -4000000, 0, 4000000, 8000000}) {
      const double nv = code * nanovoltsPerCode + converter.offsetNanovolts;
      bank.points.emplace_back(code * kElectricalCodeScale, static_cast<std::int32_t>(std::lround(nv)));
    }
  }
  return banks;
}

std::string_view opcodeName(std::uint8_t opcode) {
  const OpcodeInfo* info = findOpcode(opcode);
  return info != nullptr ? info->name : "unknown";
}

Emulator::Emulator(EmulatorConfig config) : config_(std::move(config)) {
  if (config_.tedsMemory && config_.tedsMemory->size() > kTedsMaxImageBytes) {
    throw std::invalid_argument("TEDS memory holds at most 128 bytes");
  }
  if (config_.userCalibration.points.size() > kCalibrationExtendedMaxPoints) {
    throw std::invalid_argument("A stored calibration holds at most 11 points");
  }
  for (const ElectricalBank& bank : config_.electricalBanks) {
    if (bank.points.size() > kBankMaxPoints) throw std::invalid_argument("An electrical bank holds at most 11 points");
  }
  if (config_.portableImage) portableCommitState_ = kPortableCommitDone;
  if (config_.portableSequence == 0) config_.portableSequence = 1;
  powerCycle();
}

void Emulator::powerCycle() {
  input_.clear();
  output_.clear();
  acquiring_ = false;
  excitationOn_ = config_.excitationOn;
  rateMillihertz_ = config_.rateMillihertz;
  gain_ = config_.gain;
  ratiometric_ = config_.ratiometric;
  nextSample_ = baseSample_ = 0;
  frameSequence_ = config_.firstFrameSequence;
  lastFrameMs_.reset();
  noiseState_ = config_.converter.noiseSeed | 1;
  calibrationDraft_.reset();
  electricalDraft_.reset();
  portableDraft_.reset();
  tedsChunks_ = 0;
  serialDraft_.clear();
  discardHeldFrame();
}

// ---------------------------------------------------------------- host side

void Emulator::hostWrite(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!connected_) return;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (input_.size() - at >= kRequestLength) {
    const std::span<const std::uint8_t> block(input_.data() + at, kRequestLength);
    Request r;
    r.opcode = block[kRequestOpcodeOffset];
    r.sequence = readU16(block, kRequestSequenceOffset);
    r.p1 = readU32(block, kRequestP1Offset);
    r.p2 = readU32(block, kRequestP2Offset);
    r.p3 = readU32(block, kRequestP3Offset);
    handle(r);
    at += kRequestLength;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<std::uint8_t> Emulator::hostRead(std::size_t maxBytes) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(maxBytes, output_.size());
  std::vector<std::uint8_t> out(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::size_t Emulator::pendingOutput() const {
  std::lock_guard lock(mutex_);
  return output_.size();
}

Microseconds Emulator::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void Emulator::advance(Microseconds delta) {
  std::lock_guard lock(mutex_);
  if (delta.count() <= 0) return;
  now_ += delta;
  produceFrames();
}

void Emulator::advanceTo(Microseconds time) {
  std::lock_guard lock(mutex_);
  if (time <= now_) return;
  now_ = time;
  produceFrames();
}

std::uint32_t Emulator::deviceClockMs() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(config_.clockOffsetMs) + now_.count() / 1000 +
                                    clockShiftMs_);
}

EmulatorSnapshot Emulator::snapshot() const {
  std::lock_guard lock(mutex_);
  EmulatorSnapshot s;
  s.connected = connected_;
  s.acquiring = acquiring_;
  s.excitationOn = excitationOn_;
  s.adcReady = config_.adcReady;
  s.rateMillihertz = rateMillihertz_;
  s.gain = gain_;
  s.ratiometric = ratiometric_;
  s.deviceSerial = config_.deviceSerial;
  s.nameplate = config_.nameplate;
  s.userCalibration = config_.userCalibration;
  s.electricalBanks = config_.electricalBanks;
  s.portableImage = config_.portableImage;
  s.portableSequence = config_.portableImage ? config_.portableSequence : 0;
  s.portableCommitState = portableCommitState();
  s.tedsMemory = config_.tedsMemory;
  s.requestsHandled = requestsHandled_;
  s.framesSent = framesSent_;
  s.framesLost = framesLost_;
  s.samplesTaken = samplesTaken_;
  s.now = now_;
  return s;
}

FirmwareVersion Emulator::firmware() const {
  std::lock_guard lock(mutex_);
  return config_.firmware;
}

void Emulator::setLoad(LoadSignal load) {
  std::lock_guard lock(mutex_);
  config_.load = std::move(load);
}

void Emulator::setSensorPhysics(SensorPhysics sensor) {
  std::lock_guard lock(mutex_);
  config_.sensor = sensor;
}

void Emulator::setAdcReady(bool ready) {
  std::lock_guard lock(mutex_);
  config_.adcReady = ready;
}

void Emulator::attachTeds(std::optional<std::vector<std::uint8_t>> memory) {
  if (memory && memory->size() > kTedsMaxImageBytes) throw std::invalid_argument("TEDS memory holds at most 128 bytes");
  std::lock_guard lock(mutex_);
  config_.tedsMemory = std::move(memory);
}

// ------------------------------------------------------------------- faults

void Emulator::refuseOpcode(std::uint8_t opcode, std::uint8_t errorCode, std::uint32_t times) {
  std::lock_guard lock(mutex_);
  if (errorCode == 0) {
    refusals_.erase(opcode);
  } else {
    refusals_[opcode] = {errorCode, times};
  }
}

void Emulator::ignoreOpcode(std::uint8_t opcode, bool ignore) {
  std::lock_guard lock(mutex_);
  if (ignore) {
    ignored_.insert(opcode);
  } else {
    ignored_.erase(opcode);
  }
}

void Emulator::injectFrameFault(FrameFault fault) {
  std::lock_guard lock(mutex_);
  frameFault_ = fault;
  frameFaultCounter_ = 0;
}

void Emulator::sendUnknownKind(std::uint8_t kind) {
  std::lock_guard lock(mutex_);
  if (!connected_) return;
  // Output only ever holds whole frames, so the byte lands on a frame boundary.
  output_.push_back(kind);
}

void Emulator::corruptNextFrame(std::optional<std::uint8_t> kind, std::size_t offset, std::uint8_t xorMask) {
  std::lock_guard lock(mutex_);
  corruption_ = Corruption{kind, offset, xorMask};
}

void Emulator::stallStreaming(Microseconds duration) {
  std::lock_guard lock(mutex_);
  produceFrames();
  stallUntil_ = now_ + duration;
}

void Emulator::repeatDeviceClock() {
  std::lock_guard lock(mutex_);
  repeatClock_ = true;
}

void Emulator::jumpDeviceClockBack(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  clockShiftMs_ -= ms;
}

void Emulator::setPortableCommitFault(PortableCommitFault fault) {
  std::lock_guard lock(mutex_);
  portableFault_ = fault;
  if (fault == PortableCommitFault::None && portablePending_) {
    config_.portableImage = *portablePending_;
    config_.portableSequence = nextSequence(config_.portableSequence);
    portablePending_.reset();
    portableCommitState_ = kPortableCommitDone;
  }
}

void Emulator::setElectricalCommitFault(ElectricalCommitFault fault) {
  std::lock_guard lock(mutex_);
  electricalFault_ = fault;
}

void Emulator::setWrongIdentity(std::optional<std::pair<std::string, std::string>> modelAndVendor) {
  std::lock_guard lock(mutex_);
  wrongIdentity_ = std::move(modelAndVendor);
}

void Emulator::clearFaults() {
  {
    std::lock_guard lock(mutex_);
    refusals_.clear();
    ignored_.clear();
    frameFault_.reset();
    corruption_.reset();
    stallUntil_.reset();
    repeatClock_ = false;
    electricalFault_ = ElectricalCommitFault::None;
    wrongIdentity_.reset();
  }
  setPortableCommitFault(PortableCommitFault::None);
}

void Emulator::disconnect() {
  std::lock_guard lock(mutex_);
  connected_ = false;
  input_.clear();
  output_.clear();
}

void Emulator::reconnect() {
  std::lock_guard lock(mutex_);
  if (connected_) return;
  connected_ = true;
  powerCycle();
}

bool Emulator::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// ----------------------------------------------------------------- requests

void Emulator::handle(const Request& r) {
  ++requestsHandled_;
  Reply reply;
  if (ignored_.contains(r.opcode)) {
    reply.summary = "not answered (fault)";
  } else if (const auto it = refusals_.find(r.opcode); it != refusals_.end()) {
    reply = refuse(r, it->second.first, "refused (fault)");
    if (it->second.second != 0 && --it->second.second == 0) refusals_.erase(it);
  } else {
    try {
      reply = dispatch(r);
    } catch (const std::exception& e) {
      // A request the state machine cannot serve is refused, never fatal.
      reply = refuse(r, kErrBadParameter, e.what());
    }
  }
  if (!reply.bytes.empty()) send(std::move(reply.bytes), false);
  if (config_.log) {
    char head[96];
    std::snprintf(head, sizeof head, "seq %5u %s p1=%u p2=%u p3=%u ", static_cast<unsigned>(r.sequence),
                  hex2(r.opcode).c_str(), static_cast<unsigned>(r.p1), static_cast<unsigned>(r.p2),
                  static_cast<unsigned>(r.p3));
    std::string line = head;
    line += "(";
    line += opcodeName(r.opcode);
    line += ") -> ";
    line += reply.summary;
    config_.log(line);
  }
}

Emulator::Reply Emulator::accept(const Request& r, std::string summary) {
  return Reply{encodeAck(r.opcode, r.sequence, 0, false), "accepted" + (summary.empty() ? "" : ": " + summary)};
}

Emulator::Reply Emulator::refuse(const Request& r, std::uint8_t code, std::string summary) {
  return Reply{encodeAck(r.opcode, r.sequence, code, true),
               "refused, error " + std::to_string(code) + (summary.empty() ? "" : ": " + summary)};
}

Emulator::Reply Emulator::data(const Request& r, Bytes bytes, std::string summary) {
  Reply reply;
  if (config_.ackBeforeData) {
    reply.bytes = encodeAck(r.opcode, r.sequence, 0, false);
    reply.summary = "0x81, ";
  }
  reply.summary += hex2(bytes[0]) + (summary.empty() ? "" : " " + summary);
  reply.bytes.insert(reply.bytes.end(), bytes.begin(), bytes.end());
  return reply;
}

bool Emulator::supportsOpcode(std::uint8_t opcode) const {
  const std::uint32_t fw = config_.firmware.number();
  switch (opcode) {
    case kOpReadCalibration: return fw >= kFw0_17_8;
    case kOpWriteDeviceSerial: return fw >= kFw0_17_9;
    case kOpBeginElectricalTable:
    case kOpElectricalBankHeader:
    case kOpElectricalBankPoint:
    case kOpCommitElectricalTable:
    case kOpReadElectricalBank:
    case kOpAbortElectricalTable:
    case kOpStopKeepExcitation:
    case kOpPrepareAcquisition: return fw >= kFw0_17_11;
    case kOpBeginPortable:
    case kOpPortableWords:
    case kOpCommitPortable:
    case kOpReadPortablePage:
    case kOpAbortPortable: return fw >= kFw0_17_13;
    case kOpReadMeasurementTypes: return config_.measurementProtocol == 1;
    case kOpReadTedsPage: return fw >= kFw0_17_17;
    case kOpTedsImageWords:
    case kOpCommitTedsImage: return fw >= kFw0_17_18;
    default: return findOpcode(opcode) != nullptr;
  }
}

bool Emulator::electricalFrames() const { return config_.firmware.number() >= kFw0_17_11; }

std::uint8_t Emulator::portableCommitState() const {
  switch (portableFault_) {
    case PortableCommitFault::Pending: return kPortableCommitPending;
    case PortableCommitFault::Failed: return kPortableCommitFailed;
    case PortableCommitFault::None: break;
  }
  return portableCommitState_;
}

Emulator::Reply Emulator::dispatch(const Request& r) {
  if (!supportsOpcode(r.opcode)) return refuse(r, kErrUnknownOpcode, "not known to this firmware");
  switch (r.opcode) {
    case kOpReadVersion: return identity(r);
    case kOpReadMeasurementTypes:
      return data(r, encodeMeasurementTypes(r.sequence, r.p1, config_.measurementCurrent, config_.measurementMask),
                  "");
    case kOpReadStatus: return status(r);
    case kOpSetSampleRate: return setRate(r);
    case kOpSetGain: return setGain(r);
    case kOpSetRatiometric: return setRatiometric(r);
    case kOpSetExcitation: return setExcitation(r);
    case kOpPrepareAcquisition:
      return r.p1 == 1 ? accept(r, "") : refuse(r, kErrBadParameter, "argument must be 1");
    case kOpStartAcquisition: return startAcquisition(r);
    case kOpStopAcquisition: return stopAcquisition(r, false);
    case kOpStopKeepExcitation: return stopAcquisition(r, true);
    case kOpStoreSensorNameplate: return storeNameplate(r);
    case kOpStoreSensorRange: return storeRange(r);
    case kOpReadSensor: {
      SensorDescriptor d;
      d.configured = config_.nameplate.configured;
      d.unit = config_.nameplate.unit;
      d.sensorType = config_.nameplate.sensorType;
      d.serialNumber = config_.nameplate.serialNumber;
      d.sensitivityE6 = config_.nameplate.sensitivityE6;
      d.rangeE3 = config_.nameplate.rangeE3;
      return data(r, encodeSensor(d), "");
    }
    case kOpBeginCalibration:
    case kOpCalibrationPoint:
    case kOpCommitCalibration:
    case kOpAbortCalibration: return calibrationWrite(r);
    case kOpReadCalibrationLegacy: return calibrationRead(r, false);
    case kOpReadCalibration: return calibrationRead(r, true);
    case kOpBeginElectricalTable:
    case kOpElectricalBankHeader:
    case kOpElectricalBankPoint:
    case kOpCommitElectricalTable:
    case kOpAbortElectricalTable: return electricalWrite(r);
    case kOpReadElectricalBank: return electricalRead(r);
    case kOpBeginPortable:
    case kOpPortableWords:
    case kOpCommitPortable:
    case kOpAbortPortable: return portableWrite(r);
    case kOpReadPortablePage: return portableRead(r);
    case kOpReadTeds: return tedsRead(r);
    case kOpReadTedsPage: return tedsPage(r);
    case kOpTedsImageWords:
    case kOpCommitTedsImage: return tedsBurn(r);
    case kOpWriteDeviceSerial: return deviceSerial(r);
    default: return refuse(r, kErrUnknownOpcode, "");
  }
}

Emulator::Reply Emulator::identity(const Request& r) {
  Version v;
  v.major = config_.firmware.major;
  v.minor = config_.firmware.minor;
  v.patch = config_.firmware.patch;
  v.spare = config_.spare;
  v.text = config_.versionText;
  v.measurementProtocol = config_.measurementProtocol;
  v.model = wrongIdentity_ ? wrongIdentity_->first : config_.model;
  v.vendor = wrongIdentity_ ? wrongIdentity_->second : config_.vendor;
  v.deviceSerial = config_.deviceSerial;
  return data(r, encodeVersion(v), v.model + " " + v.vendor + " " + std::to_string(v.major) + "." +
                                       std::to_string(v.minor) + "." + std::to_string(v.patch));
}

Emulator::Reply Emulator::status(const Request& r) {
  DeviceStatus s;
  s.acquiring = acquiring_;
  s.adcReady = config_.adcReady;
  s.excitationOn = excitationOn_;
  s.ratiometric = ratiometric_;
  // A converter that did not answer has no configuration to report.
  s.gain = config_.adcReady ? gain_ : 0;
  s.rateMillihertz = config_.adcReady ? rateMillihertz_ : 0;
  s.tedsPresent = config_.tedsMemory.has_value();
  return data(r, encodeStatus(s),
              std::string(acquiring_ ? "acquiring" : "idle") + ", " + std::to_string(rateMillihertz_) + " mHz");
}

Emulator::Reply Emulator::setRate(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!acceptsRate(r.p1)) return refuse(r, kErrBadParameter, "rate not supported");
  rateMillihertz_ = r.p1;
  return accept(r, std::to_string(r.p1) + " mHz");
}

Emulator::Reply Emulator::setGain(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!acceptsGain(config_.firmware, r.p1)) return refuse(r, kErrBadParameter, "gain not supported");
  gain_ = static_cast<std::uint16_t>(r.p1);
  return accept(r, "gain " + std::to_string(r.p1));
}

Emulator::Reply Emulator::setRatiometric(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!acceptsRatiometric(config_.firmware, r.p1)) {
    return refuse(r, kErrBadParameter, "ratiometric setting not supported");
  }
  ratiometric_ = r.p1 == 1;
  return accept(r, "");
}

Emulator::Reply Emulator::setExcitation(const Request& r) {
  if (r.p1 > 1) return refuse(r, kErrBadParameter, "");
  excitationOn_ = r.p1 == 1;
  return accept(r, excitationOn_ ? "excitation on" : "excitation off");
}

Emulator::Reply Emulator::startAcquisition(const Request& r) {
  if (!config_.adcReady) return refuse(r, kErrNotReady, "ADC not ready");
  if (acquiring_) return refuse(r, kErrBusy, "already acquiring");
  acquiring_ = true;
  nextSample_ = baseSample_ = 0;
  // A new acquisition starts from its own start: a stall still in force holds it back until
  // the stall ends, and one that has ended leaves nothing behind to catch up on.
  baseTime_ = stallUntil_ && *stallUntil_ > now_ ? *stallUntil_ : now_;
  stallUntil_.reset();
  frameSequence_ = config_.firstFrameSequence;
  lastFrameMs_.reset();
  discardHeldFrame();
  return accept(r, "streaming at " + std::to_string(rateMillihertz_) + " mHz");
}

Emulator::Reply Emulator::stopAcquisition(const Request& r, bool keepExcitation) {
  acquiring_ = false;
  discardHeldFrame();
  // 0x02 leaves the bridge unpowered; 0x2E keeps it excited for the next start.
  excitationOn_ = keepExcitation;
  return accept(r, keepExcitation ? "excitation kept on" : "");
}

Emulator::Reply Emulator::storeNameplate(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  const auto unit = static_cast<std::uint8_t>(r.p3 & kNameplateUnitMask);
  const auto type = static_cast<std::uint8_t>((r.p3 >> kNameplateSensorTypeShift) & 0xFF);
  if ((r.p3 & kNameplateStoredFlag) == 0 || (r.p3 >> 17) != 0 || sensorUnit(unit) == nullptr || type > 1 ||
      r.p2 == 0) {
    return refuse(r, kErrBadParameter, "invalid nameplate");
  }
  config_.nameplate.configured = true;
  config_.nameplate.unit = unit;
  config_.nameplate.sensorType = type;
  config_.nameplate.serialNumber = r.p1;
  config_.nameplate.sensitivityE6 = static_cast<std::int32_t>(r.p2);
  return accept(r, "");
}

Emulator::Reply Emulator::storeRange(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (r.p1 == 0 || r.p1 > kSensorRangeMax) return refuse(r, kErrBadParameter, "range out of bounds");
  config_.nameplate.rangeE3 = r.p1;
  return accept(r, "");
}

Emulator::Reply Emulator::calibrationWrite(const Request& r) {
  if (r.opcode == kOpAbortCalibration) {
    calibrationDraft_.reset();
    return accept(r, "");
  }
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  const std::size_t maxPoints =
      config_.firmware.number() >= kFw0_17_8 ? kCalibrationExtendedMaxPoints : kCalibrationMaxPoints;
  switch (r.opcode) {
    case kOpBeginCalibration: {
      if (r.p1 < 2 || r.p1 > maxPoints || r.p2 < 1 || r.p2 > 3) {
        calibrationDraft_.reset();
        return refuse(r, kErrBadParameter, "point count or direction");
      }
      StoredTable draft;
      draft.code = static_cast<std::uint8_t>(r.p2);
      draft.points.assign(r.p1, {0, 0});
      calibrationDraft_ = std::move(draft);
      calibrationSeen_ = 0;
      return accept(r, std::to_string(r.p1) + " points");
    }
    case kOpCalibrationPoint:
      if (!calibrationDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      if (r.p1 >= calibrationDraft_->points.size()) return refuse(r, kErrBadParameter, "index");
      calibrationDraft_->points[r.p1] = {static_cast<std::int32_t>(r.p2), static_cast<std::int32_t>(r.p3)};
      calibrationSeen_ = static_cast<std::uint16_t>(calibrationSeen_ | (1u << r.p1));
      return accept(r, "");
    default: {  // commit
      if (!calibrationDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      const auto all = static_cast<std::uint16_t>((1u << calibrationDraft_->points.size()) - 1);
      if (calibrationSeen_ != all) return refuse(r, kErrOutOfOrder, "points missing");
      StoredTable table = std::move(*calibrationDraft_);
      calibrationDraft_.reset();
      table.state = 1;
      table.gain = gain_;
      table.option = ratiometric_;
      table.rateMillihertz = rateMillihertz_;
      config_.userCalibration = std::move(table);
      return accept(r, "table stored");
    }
  }
}

Emulator::Reply Emulator::calibrationRead(const Request& r, bool extended) {
  StoredTable table = config_.userCalibration;
  if (table.state == 0) table = StoredTable{};
  if (!extended && table.points.size() > kCalibrationMaxPoints) {
    return refuse(r, kErrBadParameter, "table does not fit the 10-point reply");
  }
  return data(r, encodeCalibration(table, extended),
              "state " + std::to_string(table.state) + ", " + std::to_string(table.points.size()) + " points");
}

Emulator::Reply Emulator::electricalWrite(const Request& r) {
  if (r.opcode == kOpAbortElectricalTable) {
    electricalDraft_.reset();
    return accept(r, "");
  }
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  switch (r.opcode) {
    case kOpBeginElectricalTable:
      if (r.p1 != 1) return refuse(r, kErrBadParameter, "");
      if (electricalCommit_) return refuse(r, kErrBusy, "commit in progress");
      electricalDraft_.emplace();
      return accept(r, "");
    case kOpElectricalBankHeader: {
      if (!electricalDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      const std::uint32_t bank = r.p1 & 0xFF;
      const std::uint32_t count = (r.p1 >> kElectricalBankShift) & 0xFF;
      if ((r.p1 >> 16) != 0 || bank > 1 || count < kBankMinPoints || count > kBankMaxPoints) {
        return refuse(r, kErrBadParameter, "bank header");
      }
      BankWrite& w = (*electricalDraft_)[bank];
      w = BankWrite{};
      w.headerSeen = true;
      w.count = static_cast<std::uint8_t>(count);
      w.rateMillihertz = r.p2;
      w.conditionWord = r.p3;
      return accept(r, "bank " + std::to_string(bank));
    }
    case kOpElectricalBankPoint: {
      if (!electricalDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      const std::uint32_t bank = (r.p1 >> kElectricalBankShift) & 0xFF;
      const std::uint32_t index = r.p1 & 0xFF;
      if ((r.p1 >> 16) != 0 || bank > 1) return refuse(r, kErrBadParameter, "point address");
      BankWrite& w = (*electricalDraft_)[bank];
      if (!w.headerSeen) return refuse(r, kErrOutOfOrder, "bank header missing");
      if (index >= w.count) return refuse(r, kErrBadParameter, "point index");
      w.points[index] = {static_cast<std::int32_t>(r.p2), static_cast<std::int32_t>(r.p3)};
      w.seen = static_cast<std::uint16_t>(w.seen | (1u << index));
      return accept(r, "");
    }
    default: {  // commit
      if (!electricalDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      if (electricalCommit_) return refuse(r, kErrBusy, "commit in progress");
      std::array<ElectricalBank, 2> banks{};
      for (std::uint8_t b = 0; b < 2; ++b) {
        const BankWrite& w = (*electricalDraft_)[b];
        if (!w.headerSeen || w.seen != (1u << w.count) - 1) {
          electricalDraft_.reset();
          return refuse(r, kErrOutOfOrder, "bank incomplete");
        }
        ElectricalBank& bank = banks[b];
        bank.present = true;
        bank.bank = b;
        bank.variant = 2;
        bank.mode = b == 0 ? 1 : 0;
        bank.gain = kBankGain;
        bank.rateMillihertz = w.rateMillihertz;
        bank.conditionWord = w.conditionWord;
        bank.points.assign(w.points.begin(), w.points.begin() + w.count);
      }
      electricalDraft_.reset();
      try {
        validateElectricalBanks(banks);
      } catch (const std::invalid_argument& e) {
        return refuse(r, kErrBadParameter, e.what());
      }
      electricalCommit_ = std::move(banks);
      electricalPollsLeft_ = config_.electricalCommitPolls;
      if (electricalPollsLeft_ == 0 && electricalFault_ != ElectricalCommitFault::NeverCompletes) {
        completeElectricalCommit();
      }
      return accept(r, "commit started");
    }
  }
}

void Emulator::completeElectricalCommit() {
  const std::uint32_t old = config_.electricalBanks[0].tableSequence;
  const std::uint32_t sequence =
      electricalFault_ == ElectricalCommitFault::KeepsSequence && old != 0 ? old : nextSequence(old);
  for (ElectricalBank& bank : *electricalCommit_) bank.tableSequence = sequence;
  config_.electricalBanks = std::move(*electricalCommit_);
  electricalCommit_.reset();
}

Emulator::Reply Emulator::electricalRead(const Request& r) {
  if (r.p1 > 1) return refuse(r, kErrBadParameter, "bank index");
  if (electricalCommit_) {
    if (r.p1 == 0 && electricalFault_ != ElectricalCommitFault::NeverCompletes) {
      if (electricalPollsLeft_ > 0) --electricalPollsLeft_;
      if (electricalPollsLeft_ == 0) completeElectricalCommit();
    }
  }
  ElectricalBank bank = config_.electricalBanks[r.p1];
  bank.bank = static_cast<std::uint8_t>(r.p1);
  if (electricalCommit_) bank.variant = 1;  // commit in progress
  return data(r, encodeElectricalBank(bank),
              "bank " + std::to_string(r.p1) + ", sequence " + std::to_string(bank.tableSequence) +
                  (electricalCommit_ ? ", committing" : ""));
}

Emulator::Reply Emulator::portableWrite(const Request& r) {
  if (r.opcode == kOpAbortPortable) {
    portableDraft_.reset();
    return accept(r, "");
  }
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  switch (r.opcode) {
    case kOpBeginPortable:
      if (r.p1 != 1) return refuse(r, kErrBadParameter, "");
      portableDraft_.emplace();
      portableDraft_->fill(0);
      portableChunks_ = 0;
      portableDraftCrc_ = r.p2;
      return accept(r, "");
    case kOpPortableWords:
      if (!portableDraft_) return refuse(r, kErrOutOfOrder, "no record open");
      if (r.p1 >= kPortableChunks) return refuse(r, kErrBadParameter, "chunk index");
      writeU32(*portableDraft_, 8 * r.p1, r.p2);
      writeU32(*portableDraft_, 8 * r.p1 + 4, r.p3);
      portableChunks_ |= std::uint64_t{1} << r.p1;
      return accept(r, "");
    default: {  // commit
      if (!portableDraft_) return refuse(r, kErrOutOfOrder, "no record open");
      if (portableChunks_ != kPortableAllChunks) {
        portableDraft_.reset();
        return refuse(r, kErrOutOfOrder, "chunks missing");
      }
      const PortableImage image = *portableDraft_;
      portableDraft_.reset();
      if (portableCrc(image) != portableDraftCrc_) return refuse(r, kErrChecksum, "image CRC");
      switch (portableFault_) {
        case PortableCommitFault::Pending:
          portablePending_ = image;
          return accept(r, "commit pending (fault)");
        case PortableCommitFault::Failed: return accept(r, "commit will fail (fault)");
        case PortableCommitFault::None: break;
      }
      config_.portableSequence = config_.portableImage ? nextSequence(config_.portableSequence) : 1;
      config_.portableImage = image;
      portableCommitState_ = kPortableCommitDone;
      return accept(r, "record stored, sequence " + std::to_string(config_.portableSequence));
    }
  }
}

Emulator::Reply Emulator::portableRead(const Request& r) {
  if (r.p1 >= kPortablePages) return refuse(r, kErrBadParameter, "page index");
  PortablePage page;
  page.page = static_cast<std::uint8_t>(r.p1);
  page.commitState = portableCommitState();
  if (config_.portableImage) {
    page.present = true;
    page.sequence = config_.portableSequence;
    page.imageCrc = portableCrc(*config_.portableImage);
    std::copy_n(config_.portableImage->begin() + kPortablePageDataBytes * r.p1, kPortablePageDataBytes,
                page.data.begin());
  }
  return data(r, encodePortablePage(page),
              "page " + std::to_string(r.p1) + (page.present ? ", sequence " + std::to_string(page.sequence)
                                                             : ", no record"));
}

Emulator::Reply Emulator::tedsRead(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  TedsReadoutReply reply;
  if (!config_.tedsMemory) {
    reply.status = kTedsStatusAbsent;
    return data(r, encodeTedsReadout(reply), "no TEDS memory");
  }
  const std::vector<std::uint8_t>& memory = *config_.tedsMemory;
  reply.family = config_.tedsFamily;
  reply.templateId = extractTedsTemplateId(memory);
  if (reply.templateId != 0) reply.templateName = std::string(tedsTemplateName(reply.templateId));
  reply.basic = decodeBasicTeds(memory);
  reply.romId = config_.tedsRomId;
  reply.image.assign(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(memory.size(), kTedsMaxPayload)));
  return data(r, encodeTedsReadout(reply), std::to_string(memory.size()) + " bytes");
}

Emulator::Reply Emulator::tedsPage(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (r.p1 > 1) return refuse(r, kErrBadParameter, "page index");
  const auto page = static_cast<std::uint8_t>(r.p1);
  if (!config_.tedsMemory) return data(r, encodeTedsPage(kTedsStatusAbsent, r.sequence, page, {}, 0), "no TEDS memory");
  const std::vector<std::uint8_t>& memory = *config_.tedsMemory;
  const std::size_t total = std::min(memory.size(), kTedsMaxImageBytes);
  const std::size_t from = std::min(total, kTedsPageDataBytes * page);
  const std::size_t to = std::min(total, from + kTedsPageDataBytes);
  const std::span<const std::uint8_t> bytes(memory.data() + from, to - from);
  return data(r, encodeTedsPage(0, r.sequence, page, bytes, static_cast<std::uint16_t>(total)),
              "page " + std::to_string(page) + ", " + std::to_string(bytes.size()) + " bytes");
}

Emulator::Reply Emulator::tedsBurn(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!config_.tedsMemory) {
    tedsChunks_ = 0;
    return refuse(r, kErrNoDevice, "no TEDS memory");
  }
  if (r.opcode == kOpTedsImageWords) {
    if (r.p1 % 8 != 0 || r.p1 > kTedsImageBytes - 8) return refuse(r, kErrBadParameter, "offset");
    writeU32(tedsDraft_, r.p1, r.p2);
    writeU32(tedsDraft_, r.p1 + 4, r.p3);
    tedsChunks_ = static_cast<std::uint16_t>(tedsChunks_ | (1u << (r.p1 / 8)));
    return accept(r, "");
  }
  const std::uint32_t length = r.p1;
  const std::uint16_t chunks = tedsChunks_;
  tedsChunks_ = 0;
  if (length < 32 || length > kTedsImageBytes || length % 32 != 0) return refuse(r, kErrBadParameter, "length");
  const auto needed = static_cast<std::uint16_t>((1u << (length / 8)) - 1);
  if ((chunks & needed) != needed) return refuse(r, kErrOutOfOrder, "chunks missing");
  const std::span<const std::uint8_t> image(tedsDraft_.data(), length);
  if (portableCrc(image) != r.p2) return refuse(r, kErrChecksum, "image CRC");
  std::vector<std::uint8_t>& memory = *config_.tedsMemory;
  if (memory.size() < length) memory.resize(length, 0);
  std::copy(image.begin(), image.end(), memory.begin());
  return accept(r, std::to_string(length) + " bytes burnt");
}

Emulator::Reply Emulator::deviceSerial(const Request& r) {
  if (acquiring_ || excitationOn_) {
    serialDraft_.clear();
    return refuse(r, kErrBusy, "stop acquisition and excitation first");
  }
  const std::uint32_t length = r.p1 & kSerialChunkLengthMask;
  if (length < 1 || length > kSerialChunkBytes) {
    serialDraft_.clear();
    return refuse(r, kErrBadParameter, "chunk length");
  }
  std::array<std::uint8_t, 8> chunk{};
  writeU32(chunk, 0, r.p2);
  writeU32(chunk, 4, r.p3);
  for (std::uint32_t i = 0; i < length; ++i) {
    if (chunk[i] < 0x20 || chunk[i] > 0x7E || serialDraft_.size() >= kMaxDeviceSerial) {
      serialDraft_.clear();
      return refuse(r, kErrBadParameter, "serial text");
    }
    serialDraft_.push_back(static_cast<char>(chunk[i]));
  }
  if ((r.p1 & kSerialChunkMore) != 0) return accept(r, "");
  config_.deviceSerial = std::move(serialDraft_);
  serialDraft_.clear();
  return accept(r, "serial " + config_.deviceSerial);
}

// ---------------------------------------------------------------- streaming

Microseconds Emulator::sampleTime(std::uint64_t index) const {
  // Sample k is complete (k - base + 1) periods after the base time. Split so
  // that days of streaming at the highest rate cannot overflow.
  const std::uint64_t m = index - baseSample_ + 1;
  const std::uint64_t rate = rateMillihertz_;
  const std::uint64_t us = (m / rate) * 1000000000ull + (m % rate) * 1000000000ull / rate;
  return baseTime_ + Microseconds(static_cast<std::int64_t>(us));
}

std::int32_t Emulator::sampleCode(std::uint64_t, std::uint64_t atMicros, bool& saturated) {
  const double seconds = static_cast<double>(atMicros) / 1e6;
  const ConverterModel& adc = config_.converter;
  const double mvPerV = excitationOn_ ? config_.sensor.zeroOffset +
                                            config_.load.at(seconds) / config_.sensor.capacity * config_.sensor.ratedOutput
                                      : 0.0;
  const double inputNv = mvPerV * adc.excitationVolts * 1e6;
  const double reference = ratiometric_ ? adc.excitationVolts : adc.internalReferenceVolts;
  double code = (inputNv - adc.offsetNanovolts) * 1e-9 * adc.gainError * gain_ / reference * kCodeFullScale;
  if (adc.noiseCodes > 0) {
    // xorshift64*: reproducible noise for a given seed.
    noiseState_ ^= noiseState_ >> 12;
    noiseState_ ^= noiseState_ << 25;
    noiseState_ ^= noiseState_ >> 27;
    const std::uint64_t x = noiseState_ * 2685821657736338717ull;
    const double unit = static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
    code += (2.0 * unit - 1.0) * adc.noiseCodes;
  }
  if (!std::isfinite(code) || code >= kCodeMax) {
    saturated = true;
    return kCodeMax;
  }
  if (code <= kCodeMin) {
    saturated = true;
    return kCodeMin;
  }
  return static_cast<std::int32_t>(std::lround(code));
}

const ElectricalBank* Emulator::companionBank() const {
  const ElectricalBank& bank = config_.electricalBanks[electricalBankFor(rateMillihertz_)];
  if (!bank.present || bank.points.size() < 2 || bank.gain != gain_ || !ratiometric_) return nullptr;
  // Before 0.17.12 a table is only trusted at the rate it was taken at.
  if (config_.firmware.number() < kFw0_17_12 && bank.rateMillihertz != rateMillihertz_) return nullptr;
  return &bank;
}

void Emulator::produceFrames() {
  if (!connected_ || !acquiring_ || rateMillihertz_ == 0) return;
  if (stallUntil_) {
    if (now_ < *stallUntil_) return;
    // The converter resumes where it stopped: no samples and no sequence numbers are skipped.
    baseSample_ = nextSample_;
    baseTime_ = *stallUntil_;
    stallUntil_.reset();
  }
  const bool electrical = electricalFrames();
  const bool packetTiming = firmwareNumber(config_.firmware.major, config_.firmware.minor, 0) >= kFw0_13;
  const bool fast = rateMillihertz_ >= kFastRateMillihertz;
  const std::size_t points = !packetTiming ? kSampleMaxCodes : !fast ? 1 : electrical ? kElectricalMaxCodes : kSampleMaxCodes;
  const std::uint32_t sequence =
      electrical ? config_.electricalBanks[0].tableSequence : 0;
  const ElectricalBank* companionTable = electrical && sequence != 0 ? companionBank() : nullptr;
  std::optional<CompanionRule> companion;  // built with the first frame that needs it
  while (sampleTime(nextSample_ + points - 1) <= now_) {
    SampleFrameContent frame;
    frame.electrical = electrical;
    frame.sequence = frameSequence_++;
    frame.auxWord = static_cast<std::uint32_t>(nextSample_);
    const Microseconds first = sampleTime(nextSample_);
    const auto ms = static_cast<std::uint32_t>(static_cast<std::int64_t>(config_.clockOffsetMs) +
                                               first.count() / 1000 + clockShiftMs_);
    frame.deviceTimeMs = ms;
    if (repeatClock_ && lastFrameMs_) {
      frame.deviceTimeMs = *lastFrameMs_;
      repeatClock_ = false;
    }
    lastFrameMs_ = frame.deviceTimeMs;
    frame.bank = fast ? 1 : 0;
    frame.electricalSequence = sequence;
    for (std::size_t i = 0; i < points; ++i) {
      const std::uint64_t k = nextSample_ + i;
      bool saturated = false;
      const std::int32_t code = sampleCode(k, static_cast<std::uint64_t>(sampleTime(k).count()), saturated);
      frame.alarm = frame.alarm || saturated;
      frame.codes.push_back(code);
    }
    if (electrical) frame.companion.assign(points, 0);
    if (companionTable != nullptr) {
      if (!companion) companion.emplace(*companionTable, gain_);
      companion->apply(frame);
    }
    nextSample_ += points;
    samplesTaken_ += points;
    emitSampleFrame(encodeSampleFrame(frame));
  }
}

void Emulator::discardHeldFrame() {
  // The first of a reordered pair whose second never came: it is lost, not sent later.
  if (heldFrame_) ++framesLost_;
  heldFrame_.reset();
}

void Emulator::emitSampleFrame(Bytes frame) {
  if (heldFrame_) {
    // The second of a reordered pair overtakes the first.
    Bytes held = std::move(*heldFrame_);
    heldFrame_.reset();
    send(std::move(frame), true);
    send(std::move(held), true);
    return;
  }
  if (frameFault_) {
    ++frameFaultCounter_;
    const bool hit = frameFault_->every == 0 || frameFaultCounter_ % frameFault_->every == 0;
    if (hit) {
      const FrameFaultKind kind = frameFault_->kind;
      if (frameFault_->count != 0 && --frameFault_->count == 0) frameFault_.reset();
      switch (kind) {
        case FrameFaultKind::Drop: ++framesLost_; return;
        case FrameFaultKind::Duplicate: send(frame, true); break;
        case FrameFaultKind::Reorder: heldFrame_ = std::move(frame); return;
      }
    }
  }
  send(std::move(frame), true);
}

void Emulator::send(Bytes frame, bool sampleFrame) {
  if (!connected_) return;
  if (sampleFrame && output_.size() + frame.size() > config_.outputLimit) {
    // The host is not reading: the instrument's buffer overflows and the frame is lost.
    ++framesLost_;
    return;
  }
  if (corruption_ && (!corruption_->kind || *corruption_->kind == frame[0]) && corruption_->offset < frame.size()) {
    frame[corruption_->offset] ^= corruption_->xorMask;
    corruption_.reset();
  }
  if (sampleFrame) ++framesSent_;
  output_.insert(output_.end(), frame.begin(), frame.end());
}

}  // namespace halvik::vx3600::emu
