// Faults of the emulated instrument, set by tests and by the tool while it serves.
#include "vx3600/emulator/emulator.h"
#include "vx3600/emulator/sequence_numbers.h"

namespace halvik::vx3600::emu {

// An error code of 0 removes the opcode's refusal. Any other code replaces an earlier refusal for
// that opcode, with `times` as its count (0: without end).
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

// Restarts the frame counter, so `every` counts from the next frame.
void Emulator::injectFrameFault(FrameFault fault) {
  std::lock_guard lock(mutex_);
  frameFault_ = fault;
  frameFaultCounter_ = 0;
}

void Emulator::sendUnknownKind(std::uint8_t kind) {
  std::lock_guard lock(mutex_);
  // Ignored while disconnected, like host writes.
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
  // Frames already due are streamed first, so the stall starts from now and does not hold them
  // back.
  produceFrames();
  stallUntil_ = now_ + duration;
}

void Emulator::repeatDeviceClock() {
  std::lock_guard lock(mutex_);
  repeatClock_ = true;
}

void Emulator::jumpDeviceClockBack(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  // The shift accumulates in a signed value, so repeated jumps add up.
  clockShiftMs_ -= ms;
}

void Emulator::setPortableCommitFault(PortableCommitFault fault) {
  std::lock_guard lock(mutex_);
  portableFault_ = fault;
  // Clearing the fault completes a pending portable write: the image is stored under the next
  // sequence number and the state reads done.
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
  // Only a disconnected emulator is power-cycled, so reconnecting a live one changes nothing.
  // Faults set earlier stay in force afterwards.
  if (connected_) return;
  connected_ = true;
  powerCycle();
}

bool Emulator::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

}  // namespace halvik::vx3600::emu
