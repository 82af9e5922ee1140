// The instrument's request engine: one reply (or none) per 16-byte request block, the opcodes
// each firmware knows, and the requests on identity, settings and acquisition.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/units.h"
#include "vx3600/emulator/emulator.h"
#include "vx3600/emulator/firmware_features.h"
#include "vx3600/protocol/opcodes.h"

namespace halvik::vx3600::emu {
namespace {

// Gain values the instrument can accept. acceptsGain checks membership here first, so a value such
// as 3 or 64 is refused on every firmware.
constexpr std::array<std::uint16_t, 6> kGains{1, 2, 4, 8, 16, 32};

// Opcodes that only firmware with the feature knows; every other opcode of the table is known
// to all.
struct OpcodeFeature {
  std::uint8_t opcode;
  FirmwareFeature feature;
};
// supportsOpcode scans this table in order and stops at the first entry whose opcode matches, so
// each opcode should appear only once. kOpReadMeasurementTypes is decided before the table is
// reached, so it needs no entry here.
constexpr std::array kOpcodeFeatures{
    OpcodeFeature{kOpReadCalibration, FirmwareFeature::ExtendedCalibration},
    OpcodeFeature{kOpWriteDeviceSerial, FirmwareFeature::DeviceSerialWrite},
    OpcodeFeature{kOpBeginElectricalTable, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpElectricalBankHeader, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpElectricalBankPoint, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpCommitElectricalTable, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpReadElectricalBank, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpAbortElectricalTable, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpStopKeepExcitation, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpPrepareAcquisition, FirmwareFeature::ElectricalTable},
    OpcodeFeature{kOpBeginPortable, FirmwareFeature::PortableRecord},
    OpcodeFeature{kOpPortableWords, FirmwareFeature::PortableRecord},
    OpcodeFeature{kOpCommitPortable, FirmwareFeature::PortableRecord},
    OpcodeFeature{kOpReadPortablePage, FirmwareFeature::PortableRecord},
    OpcodeFeature{kOpAbortPortable, FirmwareFeature::PortableRecord},
    OpcodeFeature{kOpReadTedsPage, FirmwareFeature::TedsPages},
    OpcodeFeature{kOpTedsImageWords, FirmwareFeature::TedsWrite},
    OpcodeFeature{kOpCommitTedsImage, FirmwareFeature::TedsWrite},
};

// Formats only the low byte, so 0x1A3 prints as "0xA3". "0xNN" plus its terminator is five
// characters, which fits the 8-byte buffer.
std::string hex2(std::uint32_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(v & 0xFF));
  return text;
}

}  // namespace

// The rate must match an entry of either bank's list exactly, with no rounding to a nearby rate.
// Whether the rate belongs to bank 0 or bank 1 makes no difference here.
bool acceptsRate(std::uint32_t rateMillihertz) {
  return std::find(kBank0RatesMillihertz.begin(), kBank0RatesMillihertz.end(), rateMillihertz) !=
             kBank0RatesMillihertz.end() ||
         std::find(kBank1RatesMillihertz.begin(), kBank1RatesMillihertz.end(), rateMillihertz) !=
             kBank1RatesMillihertz.end();
}

// On FixedGain firmware a gain must pass both tests: it must be in kGains and it must equal
// kBankGain. Any other listed gain is refused there, while other firmware accepts every listed
// gain.
bool acceptsGain(const FirmwareVersion& firmware, std::uint32_t gain) {
  const bool fixed = firmwareHas(firmware.number(), FirmwareFeature::FixedGain);
  return std::find(kGains.begin(), kGains.end(), gain) != kGains.end() && (!fixed || gain == kBankGain);
}

// Only 0 (off) and 1 (on) are meaningful. FixedGain firmware accepts only 1, so it can never be
// switched to non-ratiometric.
bool acceptsRatiometric(const FirmwareVersion& firmware, std::uint32_t ratiometric) {
  const bool fixed = firmwareHas(firmware.number(), FirmwareFeature::FixedGain);
  return ratiometric <= 1 && (!fixed || ratiometric == 1);
}

// Used only to label log lines. Opcodes missing from the opcode table show as "unknown" instead of
// failing.
std::string_view opcodeName(std::uint8_t opcode) {
  const OpcodeInfo* info = findOpcode(opcode);
  return info != nullptr ? info->name : "unknown";
}

// Checks run in a fixed order. An opcode in ignored_ gets no reply at all. An opcode with a
// pending refusal fault is refused without being dispatched. Only requests that pass both checks
// reach dispatch. requestsHandled_ counts all three kinds, including the unanswered ones.
void Emulator::handle(const Request& r) {
  ++requestsHandled_;
  Reply reply;
  if (ignored_.contains(r.opcode)) {
    reply.summary = "not answered (fault)";
  } else if (const auto it = refusals_.find(r.opcode); it != refusals_.end()) {
    reply = refuse(r, it->second.first, "refused (fault)");
    // The second field is the number of refusals still to give, and 0 means refuse forever. For
    // example, with a count of 2 the first request leaves 1, the second reaches 0 and erases the
    // entry, and the third is dispatched normally.
    if (it->second.second != 0 && --it->second.second == 0) refusals_.erase(it);
  } else {
    // Exceptions raised by encoders or handlers, for example std::invalid_argument for too many
    // points, become a kErrBadParameter refusal carrying the exception text.
    try {
      reply = dispatch(r);
    } catch (const std::exception& e) {
      // A request the state machine cannot serve is refused, never fatal.
      reply = refuse(r, kErrBadParameter, e.what());
    }
  }
  // Bytes are empty only for ignored requests, so nothing goes on the wire for them. The summary
  // stays intact for the log line below.
  if (!reply.bytes.empty()) send(std::move(reply.bytes), false);
  // Logging runs only when a callback is configured. snprintf cuts the header at 95 characters
  // rather than overrunning head.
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

// The ack carries error code 0. The summary reads "accepted" or "accepted: <text>".
Emulator::Reply Emulator::accept(const Request& r, std::string summary) {
  return Reply{encodeAck(r.opcode, r.sequence, 0, false), "accepted" + (summary.empty() ? "" : ": " + summary)};
}

// Builds the refused-kind ack. Its summary reads, for example, "refused, error 3: acquiring" for
// code 3.
Emulator::Reply Emulator::refuse(const Request& r, std::uint8_t code, std::string summary) {
  return Reply{encodeAck(r.opcode, r.sequence, code, true),
               "refused, error " + std::to_string(code) + (summary.empty() ? "" : ": " + summary)};
}

// With ackBeforeData the ack and the data frame are joined into one byte vector, so handle sends
// them in a single send call. bytes[0] is the frame kind shown in the summary, which requires
// every encoder to return at least one byte.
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

// kOpReadMeasurementTypes depends only on the configured measurement protocol, not on the firmware
// number. Gated opcodes follow firmwareHas. Every other opcode is supported exactly when the
// opcode table knows it.
bool Emulator::supportsOpcode(std::uint8_t opcode) const {
  if (opcode == kOpReadMeasurementTypes) return config_.measurementProtocol == 1;
  const std::uint32_t fw = config_.firmware.number();
  for (const auto& [gated, feature] : kOpcodeFeatures) {
    if (gated == opcode) return firmwareHas(fw, feature);
  }
  return findOpcode(opcode) != nullptr;
}

// Unsupported opcodes are refused before the switch, so each handler can assume its opcode is
// allowed for this firmware. The default case catches opcodes that the table knows but no case
// handles.
Emulator::Reply Emulator::dispatch(const Request& r) {
  if (!supportsOpcode(r.opcode)) return refuse(r, kErrUnknownOpcode, "not known to this firmware");
  switch (r.opcode) {
    case kOpReadVersion: return identity(r);
    // p1 is passed through as the echo value, next to the configured current type and mask.
    case kOpReadMeasurementTypes:
      return data(r, encodeMeasurementTypes(r.sequence, r.p1, config_.measurementCurrent, config_.measurementMask),
                  "");
    case kOpReadStatus: return status(r);
    case kOpSetSampleRate: return setRate(r);
    case kOpSetGain: return setGain(r);
    case kOpSetRatiometric: return setRatiometric(r);
    case kOpSetExcitation: return setExcitation(r);
    // This step only validates its argument. It changes no state, so it can be repeated freely.
    case kOpPrepareAcquisition:
      return r.p1 == 1 ? accept(r, "") : refuse(r, kErrBadParameter, "argument must be 1");
    case kOpStartAcquisition: return startAcquisition(r);
    case kOpStopAcquisition: return stopAcquisition(r, false);
    case kOpStopKeepExcitation: return stopAcquisition(r, true);
    case kOpStoreSensorNameplate: return storeNameplate(r);
    case kOpStoreSensorRange: return storeRange(r);
    // The reply mirrors the stored nameplate field by field. An unconfigured nameplate is still
    // reported, with configured false.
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

// A wrongIdentity_ fault swaps in a different model and vendor and leaves version and serial
// unchanged. The summary reads, for example, "<model> <vendor> 1.4.2".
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
  // The log summary shows the stored rate even when the frame reports 0 because the converter is
  // not ready.
  return data(r, encodeStatus(s),
              std::string(acquiring_ ? "acquiring" : "idle") + ", " + std::to_string(rateMillihertz_) + " mHz");
}

// Refused while acquiring. The rate is stored only after validation, so a refused request leaves
// the previous rate in force.
Emulator::Reply Emulator::setRate(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!acceptsRate(r.p1)) return refuse(r, kErrBadParameter, "rate not supported");
  rateMillihertz_ = r.p1;
  return accept(r, std::to_string(r.p1) + " mHz");
}

Emulator::Reply Emulator::setGain(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!acceptsGain(config_.firmware, r.p1)) return refuse(r, kErrBadParameter, "gain not supported");
  // Accepted gains are at most 32, so the 16-bit cast loses nothing.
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

// Unlike the other settings, excitation may change during acquisition. Values above 1 are refused.
Emulator::Reply Emulator::setExcitation(const Request& r) {
  if (r.p1 > 1) return refuse(r, kErrBadParameter, "");
  excitationOn_ = r.p1 == 1;
  return accept(r, excitationOn_ ? "excitation on" : "excitation off");
}

// Readiness is checked before busy, so an instrument whose ADC is not ready reports kErrNotReady
// even while marked as acquiring.
Emulator::Reply Emulator::startAcquisition(const Request& r) {
  if (!config_.adcReady) return refuse(r, kErrNotReady, "ADC not ready");
  if (acquiring_) return refuse(r, kErrBusy, "already acquiring");
  acquiring_ = true;
  nextSample_ = baseSample_ = 0;
  // A new acquisition starts from its own start: a stall still in force holds it back until
  // the stall ends, and one that has ended leaves nothing behind to catch up on.
  baseTime_ = stallUntil_ && *stallUntil_ > now_ ? *stallUntil_ : now_;
  // Worked example: with a stall until 500 and now at 300, baseTime_ becomes 500. With a stall
  // that ended at 200, baseTime_ becomes 300. Either way the stall is consumed here.
  stallUntil_.reset();
  // Every start restarts frame numbering from the configured value, so sequences do not continue
  // from the previous acquisition.
  frameSequence_ = config_.firstFrameSequence;
  lastFrameMs_.reset();
  discardHeldFrame();
  return accept(r, "streaming at " + std::to_string(rateMillihertz_) + " mHz");
}

// A stop is accepted even when nothing is acquiring, so repeated stops are harmless.
Emulator::Reply Emulator::stopAcquisition(const Request& r, bool keepExcitation) {
  acquiring_ = false;
  discardHeldFrame();
  // 0x02 leaves the bridge unpowered; 0x2E keeps it excited for the next start.
  excitationOn_ = keepExcitation;
  return accept(r, keepExcitation ? "excitation kept on" : "");
}

// p3 packs the nameplate fields: the unit under kNameplateUnitMask, the sensor type at
// kNameplateSensorTypeShift, and kNameplateStoredFlag.
Emulator::Reply Emulator::storeNameplate(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  const auto unit = static_cast<std::uint8_t>(r.p3 & kNameplateUnitMask);
  const auto type = static_cast<std::uint8_t>((r.p3 >> kNameplateSensorTypeShift) & 0xFF);
  // The request is refused unless five things hold: the stored flag is set, every bit from 17 up
  // is clear, the unit is known, the sensor type is 0 or 1, and the sensitivity is non-zero.
  if ((r.p3 & kNameplateStoredFlag) == 0 || (r.p3 >> 17) != 0 || sensorUnit(unit) == nullptr || type > 1 ||
      r.p2 == 0) {
    return refuse(r, kErrBadParameter, "invalid nameplate");
  }
  // Written into config_, so later kOpReadSensor replies return these values.
  config_.nameplate.configured = true;
  config_.nameplate.unit = unit;
  config_.nameplate.sensorType = type;
  config_.nameplate.serialNumber = r.p1;
  config_.nameplate.sensitivityE6 = static_cast<std::int32_t>(r.p2);
  return accept(r, "");
}

// The range must be between 1 and kSensorRangeMax. It updates only the range field and leaves
// configured and the other nameplate fields as they are.
Emulator::Reply Emulator::storeRange(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (r.p1 == 0 || r.p1 > kSensorRangeMax) return refuse(r, kErrBadParameter, "range out of bounds");
  config_.nameplate.rangeE3 = r.p1;
  return accept(r, "");
}

}  // namespace halvik::vx3600::emu
