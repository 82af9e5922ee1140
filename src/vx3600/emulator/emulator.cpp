// The emulator's life cycle, its side of the host port, and the state tests inspect and set.
#include "vx3600/emulator/emulator.h"

#include <algorithm>
#include <stdexcept>

#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/teds.h"

namespace halvik::vx3600::emu {

// Oversized images and tables throw before any state changes. A configured portable image counts
// as committed, and a portable sequence of 0 becomes 1.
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

// Returns the volatile state to its configured values and empties both buffers and every write
// session. Stored data in config_, the counters and the fault settings, apart from a held frame,
// survive. reconnect relies on this.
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
  // Forcing the low bit keeps the xorshift state away from zero, which it could never leave.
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
  // While disconnected, bytes are dropped rather than buffered.
  if (!connected_) return;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  // Each complete block is parsed and handled in arrival order. The bytes of an incomplete
  // trailing block stay in input_ for the next write; 20 bytes handle one block and keep 4.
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
  // Removes what it returns, so each byte is read once; with nothing pending the result is empty.
  const std::size_t n = std::min(maxBytes, output_.size());
  std::vector<std::uint8_t> out(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::size_t Emulator::pendingOutput() const {
  std::lock_guard lock(mutex_);
  return output_.size();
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
  // A sequence is reported only while an image is stored; otherwise it reads 0.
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

// Takes effect from the next sample, because sampleCode reads config_.load for every sample.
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
  // Checked before the lock is taken, so an oversized image throws and leaves the attached memory
  // unchanged.
  if (memory && memory->size() > kTedsMaxImageBytes) throw std::invalid_argument("TEDS memory holds at most 128 bytes");
  std::lock_guard lock(mutex_);
  config_.tedsMemory = std::move(memory);
}

}  // namespace halvik::vx3600::emu
