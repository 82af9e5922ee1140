// An in-process Transport whose other end is an Emulator, so that the driver
// runs its real request and streaming paths without a port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vx3600/driver/transport.h"
#include "vx3600/emulator/emulator.h"

namespace halvik::vx3600::emu {

enum class ClockMode {
  Manual,    // the emulator's time moves only when the test advances it
  RealTime,  // the emulator's time follows the steady clock
};

struct TransportOptions {
  ClockMode clock = ClockMode::Manual;
  // A read returns at most this many bytes, like one read of a serial port.
  std::size_t maxReadBytes = 16384;
  // Manual mode: device time added before every read, so a driver that polls
  // sees time pass deterministically without a second thread. 0: none.
  Microseconds advancePerRead{0};
  // How long an empty read waits (in real time) before it returns nothing; a
  // short pause keeps a polling driver from spinning.
  std::chrono::milliseconds emptyReadWait{1};
};

class EmulatedTransport final : public Transport {
 public:
  explicit EmulatedTransport(std::shared_ptr<Emulator> emulator, TransportOptions options = {});

  // Throws std::runtime_error while the emulator is disconnected.
  void write(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> read() override;

  Emulator& emulator() { return *emulator_; }

 private:
  void follow();

  std::shared_ptr<Emulator> emulator_;
  TransportOptions options_;
  std::chrono::steady_clock::time_point startedAt_;
  Microseconds emulatorStart_;
};

}  // namespace halvik::vx3600::emu
