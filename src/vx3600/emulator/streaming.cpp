// Sample frames paced by the device clock, and everything the instrument sends on its way out.
#include "vx3600/emulator/companion_rule.h"
#include "vx3600/emulator/emulator.h"
#include "vx3600/emulator/firmware_features.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu {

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

bool Emulator::electricalFrames() const {
  return firmwareHas(config_.firmware.number(), FirmwareFeature::ElectricalTable);
}

Microseconds Emulator::sampleTime(std::uint64_t index) const {
  // Sample k is complete (k - base + 1) periods after the base time. Split so
  // that days of streaming at the highest rate cannot overflow.
  const std::uint64_t m = index - baseSample_ + 1;
  const std::uint64_t rate = rateMillihertz_;
  const std::uint64_t us = (m / rate) * 1000000000ull + (m % rate) * 1000000000ull / rate;
  return baseTime_ + Microseconds(static_cast<std::int64_t>(us));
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
  const bool packetTiming = firmwareHas(config_.firmware.number(), FirmwareFeature::PacketTiming);
  const bool fast = fastRate();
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
