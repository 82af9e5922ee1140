/*
 * Presents an Emulator to the driver as a Transport, so bytes cross in process instead of over a
 * port. Each write and read first checks that the emulator is connected, then brings the
 * emulator's clock up to date before handing bytes over. In manual mode a read can also advance
 * device time by a fixed step. An empty read waits once in real time and then tries again.
 */
#include "vx3600/emulator/emulated_transport.h"

#include <stdexcept>
#include <thread>

namespace halvik::vx3600::emu {
namespace {

void requireConnected(const Emulator& emulator) {
  if (!emulator.connected()) throw std::runtime_error("VX3600 emulator port is gone");
}

}  // namespace

EmulatedTransport::EmulatedTransport(std::shared_ptr<Emulator> emulator, TransportOptions options)
    : emulator_(std::move(emulator)), options_(options), startedAt_(std::chrono::steady_clock::now()) {
  if (!emulator_) throw std::invalid_argument("An emulated transport needs an emulator");
  if (options_.maxReadBytes == 0) throw std::invalid_argument("maxReadBytes must be positive");
  emulatorStart_ = emulator_->now();
}

// Adds the real time elapsed since construction to the device time captured then. advanceTo
// ignores earlier times, so calling this on every write and read does no harm.
void EmulatedTransport::follow() {
  if (options_.clock != ClockMode::RealTime) return;
  const auto elapsed = std::chrono::duration_cast<Microseconds>(std::chrono::steady_clock::now() - startedAt_);
  emulator_->advanceTo(emulatorStart_ + elapsed);
}

void EmulatedTransport::write(std::span<const std::uint8_t> bytes) {
  requireConnected(*emulator_);
  follow();
  emulator_->hostWrite(bytes);
}

std::vector<std::uint8_t> EmulatedTransport::read() {
  requireConnected(*emulator_);
  if (options_.clock == ClockMode::Manual && options_.advancePerRead.count() > 0) {
    emulator_->advance(options_.advancePerRead);
  }
  follow();
  std::vector<std::uint8_t> bytes = emulator_->hostRead(options_.maxReadBytes);
  // Only one retry. The port is checked again because the emulator can be disconnected during the
  // sleep.
  if (bytes.empty() && options_.emptyReadWait.count() > 0) {
    std::this_thread::sleep_for(options_.emptyReadWait);
    requireConnected(*emulator_);
    follow();
    bytes = emulator_->hostRead(options_.maxReadBytes);
  }
  return bytes;
}

}  // namespace halvik::vx3600::emu
