// A VX3600 as seen from the host's side of the port: holds the instrument's
// state, answers request blocks and streams sample frames paced by its own
// device clock. Time advances only through advance()/advanceTo(), so the
// caller decides whether it follows a real clock or a test's script.
//
// One class, defined by concern: emulator.cpp (life cycle, host port), requests.cpp and
// stored_data_requests.cpp (the request handlers), streaming.cpp (sample frames, the clock,
// what goes out), faults.cpp, converter_model.cpp (codes from the load), emulator_config.cpp
// (defaults); firmware_features.h says what each firmware version can do.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx3600/emulator/replies.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/instrument.h"
#include "vx3600/protocol/portable_image.h"
#include "vx3600/protocol/teds_encode.h"

namespace halvik::vx3600::emu {

using Microseconds = std::chrono::microseconds;

// Error codes of refusal acknowledgements.
inline constexpr std::uint8_t kErrUnknownOpcode = 1;
inline constexpr std::uint8_t kErrBadParameter = 2;
inline constexpr std::uint8_t kErrBusy = 3;        // acquiring, or excitation on where it must be off
inline constexpr std::uint8_t kErrOutOfOrder = 4;  // a write step without its begin, or incomplete
inline constexpr std::uint8_t kErrNotReady = 5;    // ADC not ready
inline constexpr std::uint8_t kErrNoDevice = 6;    // no TEDS memory on the input
inline constexpr std::uint8_t kErrChecksum = 7;    // announced CRC does not match the data

// TEDS readout status when no memory answers on the sensor input.
inline constexpr std::uint8_t kTedsStatusAbsent = 1;

struct FirmwareVersion {
  std::uint8_t major = 1;
  std::uint8_t minor = 0;
  std::uint8_t patch = 3;
  std::uint32_t number() const { return firmwareNumber(major, minor, patch); }
};

// The bridge actually wired to the input; independent of the stored nameplate.
struct SensorPhysics {
  double ratedOutput = 2.0;    // mV/V at capacity
  double capacity = 1000.0;    // load at rated output, engineering units
  double zeroOffset = 0.0;     // mV/V at zero load
};

// A corner of a load profile: the load reaches `load` at `seconds` of acquisition, by a jump
// (step) or along a straight line from the previous corner (ramp).
struct LoadPoint {
  double seconds = 0.0;
  double load = 0.0;
  bool ramp = false;
};

// Load on the sensor in engineering units. The sine (or the custom signal) runs on device time;
// a profile, when given, replaces the offset and runs on acquisition time: a sample's index
// since the start of acquisition divided by the rate, so that each acquisition plays it from its
// beginning and a host can tell the load of every sample from its index.
struct LoadSignal {
  double offset = 200.0;
  double amplitude = 50.0;
  double frequencyHz = 1.0;
  std::function<double(double)> custom;  // replaces the sine when set
  std::vector<LoadPoint> profile;        // from `offset` at 0 s, corners in time order

  double at(double deviceSeconds, double acquisitionSeconds) const;
  // The profile's load (the offset without one) at a time of acquisition.
  double profileAt(double acquisitionSeconds) const;
};

// Model of the converter: ratiometric reference is the excitation, otherwise
// the internal 2.5 V reference. Small offset and gain errors make the electrical
// table worth having.
struct ConverterModel {
  double excitationVolts = 5.0;
  double internalReferenceVolts = 2.5;
  double offsetNanovolts = 1500.0;  // input offset, subtracted before conversion
  double gainError = 1.0008;        // multiplies the ideal code
  double noiseCodes = 2.0;          // peak of uniform noise added to every code
  std::uint64_t noiseSeed = 0x5eed;
};

struct StoredNameplate {
  bool configured = true;
  std::uint8_t unit = 4;  // N
  std::uint8_t sensorType = 0;
  std::uint32_t serialNumber = 20240117;
  std::int32_t sensitivityE6 = 2000000;  // 2 mV/V
  std::uint32_t rangeE3 = 1000000;       // 1000 N
};

// Commit behaviour of the electrical table write.
enum class ElectricalCommitFault { None, NeverCompletes, KeepsSequence };
// Commit state the portable record reports.
enum class PortableCommitFault { None, Pending, Failed };

enum class FrameFaultKind { Drop, Duplicate, Reorder };

// Applies to the next `count` sample frames (every = 0), or to every `every`-th
// frame, `count` times (count 0: without end).
struct FrameFault {
  FrameFaultKind kind = FrameFaultKind::Drop;
  std::uint32_t count = 1;
  std::uint32_t every = 0;
};

struct EmulatorConfig {
  FirmwareVersion firmware;
  std::string versionText = "VX3600 ADS1263 bridge";
  std::uint8_t spare = 0;
  std::uint8_t measurementProtocol = 1;
  std::uint8_t measurementCurrent = 3;      // bridge
  std::uint16_t measurementMask = 0x0008;   // bridge only
  std::string model{kModel};
  std::string vendor{kVendor};
  std::string deviceSerial = "HV36A0042";

  bool adcReady = true;
  std::uint32_t rateMillihertz = 4800000;
  std::uint16_t gain = 32;
  bool ratiometric = true;
  bool excitationOn = false;

  StoredNameplate nameplate;
  SensorPhysics sensor;
  LoadSignal load;
  ConverterModel converter;

  // Memory of the sensor's TEDS chip; none means no chip on the input.
  std::optional<std::vector<std::uint8_t>> tedsMemory = defaultTedsMemory();
  std::uint8_t tedsFamily = 0x2D;
  std::uint64_t tedsRomId = oneWireRomId(0x2D, 0x0000A3C41907ull);

  StoredTable userCalibration;  // state 0: none stored
  std::array<ElectricalBank, 2> electricalBanks = defaultElectricalBanks(ConverterModel{}, 7);
  std::optional<PortableImage> portableImage;  // none stored
  std::uint32_t portableSequence = 1;

  std::uint32_t clockOffsetMs = 0;       // device clock at power-on
  std::uint16_t firstFrameSequence = 0;  // frame sequence at every start
  bool ackBeforeData = false;            // accept data requests with 0x81 before the reply
  unsigned electricalCommitPolls = 2;    // the commit completes at this bank-0 read after it (0: at once)
  std::size_t outputLimit = 4u << 20;    // bytes held for the host; sample frames beyond it are lost

  // Called with one line for each request handled, under the emulator's lock.
  std::function<void(std::string_view)> log;

  static std::vector<std::uint8_t> defaultTedsMemory();
  static TedsBridgeWriteSpec defaultTedsSpec();
  // A valid factory table for the converter model, both banks at gain 32.
  static std::array<ElectricalBank, 2> defaultElectricalBanks(const ConverterModel& converter,
                                                              std::uint32_t sequence);
};

// What tests and tools may inspect.
struct EmulatorSnapshot {
  bool connected = true;
  bool acquiring = false;
  bool excitationOn = false;
  bool adcReady = true;
  std::uint32_t rateMillihertz = 0;
  std::uint16_t gain = 0;
  bool ratiometric = false;
  std::string deviceSerial;
  StoredNameplate nameplate;
  StoredTable userCalibration;
  std::array<ElectricalBank, 2> electricalBanks;
  std::optional<PortableImage> portableImage;
  std::uint32_t portableSequence = 0;
  std::uint8_t portableCommitState = 0;
  std::optional<std::vector<std::uint8_t>> tedsMemory;
  std::uint64_t requestsHandled = 0;
  std::uint64_t framesSent = 0;
  std::uint64_t framesLost = 0;  // dropped by a fault or an output overflow
  std::uint64_t samplesTaken = 0;
  Microseconds now{0};
};

class Emulator {
 public:
  explicit Emulator(EmulatorConfig config = {});

  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Bytes from the host; every complete 16-byte block is answered at once.
  // Ignored while disconnected.
  void hostWrite(std::span<const std::uint8_t> bytes);
  // Up to maxBytes of what the instrument has sent, oldest first.
  std::vector<std::uint8_t> hostRead(std::size_t maxBytes = SIZE_MAX);
  std::size_t pendingOutput() const;

  // Device time since power-on. Moving it streams every frame that falls due.
  Microseconds now() const;
  void advance(Microseconds delta);
  void advanceTo(Microseconds time);  // earlier times are ignored
  std::uint32_t deviceClockMs() const;

  EmulatorSnapshot snapshot() const;
  FirmwareVersion firmware() const;

  // Signal and sensor, while running.
  void setLoad(LoadSignal load);
  void setSensorPhysics(SensorPhysics sensor);
  void setAdcReady(bool ready);
  void attachTeds(std::optional<std::vector<std::uint8_t>> memory);

  // Faults, settable while running.
  void refuseOpcode(std::uint8_t opcode, std::uint8_t errorCode, std::uint32_t times = 0);  // 0: always
  void ignoreOpcode(std::uint8_t opcode, bool ignore = true);  // never answered
  void injectFrameFault(FrameFault fault);
  void sendUnknownKind(std::uint8_t kind = 0x8A);
  // Flips bits of one byte of the next outgoing frame of that kind (any kind when none).
  void corruptNextFrame(std::optional<std::uint8_t> kind, std::size_t offset, std::uint8_t xorMask = 0xFF);
  // The converter sends nothing for `duration` from now. A running stream then resumes with
  // its next sample while the device time has run on; an acquisition started during the
  // stall begins when it ends, and one started later is not touched by it.
  void stallStreaming(Microseconds duration);
  // The next frame that follows another frame of the same acquisition carries that frame's time.
  void repeatDeviceClock();
  void jumpDeviceClockBack(std::uint32_t ms);
  void setPortableCommitFault(PortableCommitFault fault);
  void setElectricalCommitFault(ElectricalCommitFault fault);
  void setWrongIdentity(std::optional<std::pair<std::string, std::string>> modelAndVendor);
  void clearFaults();

  // The port vanishes (reads and writes of the host fail) and comes back as a
  // power-cycled instrument that keeps its stored data.
  void disconnect();
  void reconnect();
  bool connected() const;

 private:
  struct Request {
    std::uint8_t opcode = 0;
    std::uint16_t sequence = 0;
    std::uint32_t p1 = 0, p2 = 0, p3 = 0;
  };
  struct Reply {
    Bytes bytes;          // empty: nothing sent
    std::string summary;  // for the log
  };
  struct BankWrite {
    bool headerSeen = false;
    std::uint8_t count = 0;
    std::uint32_t rateMillihertz = 0;
    std::uint32_t conditionWord = 0;
    std::array<std::pair<std::int32_t, std::int32_t>, kBankMaxPoints> points{};
    std::uint16_t seen = 0;  // bit per point
  };
  struct Corruption {
    std::optional<std::uint8_t> kind;
    std::size_t offset = 0;
    std::uint8_t xorMask = 0xFF;
  };

  void handle(const Request& request);
  Reply dispatch(const Request& request);
  Reply accept(const Request& r, std::string summary);
  Reply refuse(const Request& r, std::uint8_t code, std::string summary);
  Reply data(const Request& r, Bytes bytes, std::string summary);

  Reply identity(const Request& r);
  Reply status(const Request& r);
  Reply setRate(const Request& r);
  Reply setGain(const Request& r);
  Reply setRatiometric(const Request& r);
  Reply setExcitation(const Request& r);
  Reply startAcquisition(const Request& r);
  Reply stopAcquisition(const Request& r, bool keepExcitation);
  Reply storeNameplate(const Request& r);
  Reply storeRange(const Request& r);
  Reply calibrationWrite(const Request& r);
  Reply calibrationRead(const Request& r, bool extended);
  Reply electricalWrite(const Request& r);
  Reply electricalBankHeader(const Request& r);
  Reply electricalBankPoint(const Request& r);
  Reply electricalCommit(const Request& r);
  Reply electricalRead(const Request& r);
  Reply portableWrite(const Request& r);
  Reply portableRead(const Request& r);
  Reply tedsRead(const Request& r);
  Reply tedsPage(const Request& r);
  Reply tedsBurn(const Request& r);
  Reply deviceSerial(const Request& r);

  bool supportsOpcode(std::uint8_t opcode) const;
  bool electricalFrames() const;
  bool fastRate() const;  // full frames and bank 1 from the fast-rate threshold on
  std::uint8_t portableCommitState() const;

  void produceFrames();
  std::int32_t sampleCode(std::uint64_t index, std::uint64_t atMicros, bool& saturated);
  // The electrical bank the companion values are computed with; null when none applies.
  const ElectricalBank* companionBank() const;
  Microseconds sampleTime(std::uint64_t index) const;
  void emitSampleFrame(Bytes frame);
  void discardHeldFrame();
  void send(Bytes frame, bool sampleFrame);
  void completeElectricalCommit();
  void powerCycle();

  mutable std::mutex mutex_;
  EmulatorConfig config_;
  Microseconds now_{0};
  bool connected_ = true;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;

  // Volatile instrument state.
  bool acquiring_ = false;
  bool excitationOn_ = false;
  std::uint32_t rateMillihertz_ = 0;
  std::uint16_t gain_ = 0;
  bool ratiometric_ = false;
  std::uint64_t nextSample_ = 0;       // index of the first sample not yet framed
  std::uint64_t baseSample_ = 0;       // sample index taken at baseTime_
  Microseconds baseTime_{0};
  std::uint16_t frameSequence_ = 0;
  std::optional<std::uint32_t> lastFrameMs_;
  std::int64_t clockShiftMs_ = 0;
  std::uint64_t noiseState_ = 1;

  // Write sessions.
  std::optional<StoredTable> calibrationDraft_;
  std::uint16_t calibrationSeen_ = 0;
  std::optional<std::array<BankWrite, 2>> electricalDraft_;
  std::optional<std::array<ElectricalBank, 2>> electricalCommit_;
  unsigned electricalPollsLeft_ = 0;
  std::optional<PortableImage> portableDraft_;
  std::uint64_t portableChunks_ = 0;  // bit per 8-byte chunk
  std::uint32_t portableDraftCrc_ = 0;
  std::uint8_t portableCommitState_ = kPortableCommitIdle;
  std::optional<PortableImage> portablePending_;
  std::array<std::uint8_t, kTedsImageBytes> tedsDraft_{};
  std::uint16_t tedsChunks_ = 0;  // bit per 8-byte chunk
  std::string serialDraft_;

  // Faults.
  std::map<std::uint8_t, std::pair<std::uint8_t, std::uint32_t>> refusals_;  // code, times left (0: always)
  std::set<std::uint8_t> ignored_;
  std::optional<FrameFault> frameFault_;
  std::uint64_t frameFaultCounter_ = 0;
  std::optional<Bytes> heldFrame_;  // the first of a reordered pair
  std::optional<Corruption> corruption_;
  std::optional<Microseconds> stallUntil_;
  bool repeatClock_ = false;
  PortableCommitFault portableFault_ = PortableCommitFault::None;
  ElectricalCommitFault electricalFault_ = ElectricalCommitFault::None;
  std::optional<std::pair<std::string, std::string>> wrongIdentity_;

  // Counters.
  std::uint64_t requestsHandled_ = 0;
  std::uint64_t framesSent_ = 0;
  std::uint64_t framesLost_ = 0;
  std::uint64_t samplesTaken_ = 0;
};

// Settings the instrument accepts (opcodes 0x03, 0x04, 0x13): its 15 rates; gains 1 to 32 in
// powers of two, only 32 from firmware 0.14 on, where ratiometric measurement is always on.
bool acceptsRate(std::uint32_t rateMillihertz);
bool acceptsGain(const FirmwareVersion& firmware, std::uint32_t gain);
bool acceptsRatiometric(const FirmwareVersion& firmware, std::uint32_t ratiometric);

// Readable name of an opcode for logs ("read status"); "unknown" otherwise.
std::string_view opcodeName(std::uint8_t opcode);

}  // namespace halvik::vx3600::emu
