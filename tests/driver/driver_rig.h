// A driver Source wired to an in-process emulator through a tap that records
// every request block, can answer a request itself, inject bytes, fail reads and
// notice two threads inside the transport at once. The Source's clock is the
// emulator's clock, so time-outs and the stall watchdog run without real waiting.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/throws_with.h"
#include "vx3600/driver/source.h"
#include "vx3600/emulator/emulated_transport.h"
#include "vx3600/emulator/emulator.h"
#include "vx3600/emulator/replies.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/opcodes.h"

namespace driver_test {

using namespace std::chrono_literals;
using halvik::test::throwsWith;
using halvik::vx3600::Source;
using halvik::vx3600::emu::Bytes;
using halvik::vx3600::emu::Emulator;
using halvik::vx3600::emu::EmulatorConfig;
using halvik::vx3600::emu::FirmwareVersion;
using halvik::vx3600::emu::Microseconds;

struct SentRequest {
  std::uint8_t opcode = 0;
  std::uint16_t sequence = 0;
  std::uint32_t p1 = 0, p2 = 0, p3 = 0;
};

// State of the tap that the test keeps after the Source took the transport.
struct Tap {
  std::mutex mutex;
  std::vector<SentRequest> sent;
  Bytes injected;  // handed to the next read before anything of the emulator's
  // Answers a request instead of the emulator when it returns bytes.
  std::function<std::optional<Bytes>(const SentRequest&)> intercept;
  int failingReads = 0;
  std::vector<std::chrono::milliseconds> sleeps;  // settling pauses the Source asked for
  // Concurrency probe: threads currently inside the transport, and whether two ever were.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::chrono::microseconds dwell{0};  // widens the window in which an overlap shows

  std::vector<SentRequest> sentSince(std::size_t mark) {
    std::lock_guard lock(mutex);
    return {sent.begin() + static_cast<std::ptrdiff_t>(std::min(mark, sent.size())), sent.end()};
  }
  std::size_t mark() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  void inject(const Bytes& bytes) {
    std::lock_guard lock(mutex);
    injected.insert(injected.end(), bytes.begin(), bytes.end());
  }
  void failNextReads(int count) {
    std::lock_guard lock(mutex);
    failingReads = count;
  }
};

class TapTransport final : public halvik::vx3600::Transport {
 public:
  TapTransport(std::unique_ptr<halvik::vx3600::emu::EmulatedTransport> inner, std::shared_ptr<Tap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}

  void write(std::span<const std::uint8_t> bytes) override {
    Probe probe(*tap_);
    std::optional<Bytes> answer;
    {
      std::lock_guard lock(tap_->mutex);
      for (std::size_t at = 0; at + halvik::vx3600::kRequestLength <= bytes.size();
           at += halvik::vx3600::kRequestLength) {
        const auto block = bytes.subspan(at, halvik::vx3600::kRequestLength);
        SentRequest r{block[0], halvik::vx3600::readU16(block, 2), halvik::vx3600::readU32(block, 4),
                      halvik::vx3600::readU32(block, 8), halvik::vx3600::readU32(block, 12)};
        tap_->sent.push_back(r);
        if (tap_->intercept) answer = tap_->intercept(r);
      }
      if (answer) tap_->injected.insert(tap_->injected.end(), answer->begin(), answer->end());
    }
    if (!answer) inner_->write(bytes);
  }

  std::vector<std::uint8_t> read() override {
    Probe probe(*tap_);
    {
      std::lock_guard lock(tap_->mutex);
      if (tap_->failingReads > 0) {
        --tap_->failingReads;
        throw std::runtime_error("串口读取失败");
      }
      if (!tap_->injected.empty()) return std::exchange(tap_->injected, {});
    }
    return inner_->read();
  }

 private:
  struct Probe {
    explicit Probe(Tap& t) : tap(t) {
      if (tap.inside.fetch_add(1) != 0) tap.overlapped.store(true);
      if (tap.dwell.count() > 0) std::this_thread::sleep_for(tap.dwell);
    }
    ~Probe() { tap.inside.fetch_sub(1); }
    Tap& tap;
  };

  std::unique_ptr<halvik::vx3600::emu::EmulatedTransport> inner_;
  std::shared_ptr<Tap> tap_;
};

inline EmulatorConfig firmwareConfig(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  EmulatorConfig config;
  config.firmware = FirmwareVersion{major, minor, patch};
  config.converter.noiseCodes = 0;  // codes are then a pure function of the load
  return config;
}

inline halvik::vx3600::SerialEndpoint defaultEndpoint() { return {"/dev/ttyACM0", "VX3600-0042"}; }

// One Source over one emulator. Every transport read moves the emulator (and so
// the Source's clock) on by `step`.
struct Rig {
  std::shared_ptr<Emulator> emulator;
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();
  // The host clock runs at this multiple of the instrument's clock.
  std::shared_ptr<std::atomic<double>> hostRate = std::make_shared<std::atomic<double>>(1.0);
  std::unique_ptr<Source> source;

  explicit Rig(EmulatorConfig config = firmwareConfig(1, 0, 3), Microseconds step = 1ms)
      : emulator(std::make_shared<Emulator>(std::move(config))), step_(step) {}

  // Builds the Source; throws what the constructor throws.
  void connect(halvik::vx3600::SerialEndpoint endpoint = defaultEndpoint(), bool duplicateUsbIdentity = false) {
    source = makeSource(std::move(endpoint), duplicateUsbIdentity);
  }

  std::unique_ptr<Source> makeSource(halvik::vx3600::SerialEndpoint endpoint = defaultEndpoint(),
                                     bool duplicateUsbIdentity = false) {
    halvik::vx3600::emu::TransportOptions options;
    options.clock = halvik::vx3600::emu::ClockMode::Manual;
    options.advancePerRead = step_;
    options.emptyReadWait = 0ms;
    auto inner = std::make_unique<halvik::vx3600::emu::EmulatedTransport>(emulator, options);
    auto transport = std::make_unique<TapTransport>(std::move(inner), tap);
    halvik::vx3600::SourceClock clock;
    clock.now = [emu = emulator, rate = hostRate] {
      const std::chrono::duration<double, std::micro> host(static_cast<double>(emu->now().count()) * rate->load());
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(host));
    };
    clock.sleep = [emu = emulator, t = tap](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(t->mutex);
        t->sleeps.push_back(d);
      }
      emu->advance(d);
    };
    return std::make_unique<Source>(std::move(transport), std::move(endpoint), duplicateUsbIdentity, std::move(clock));
  }

  std::vector<SentRequest> sentSince(std::size_t mark) { return tap->sentSince(mark); }
  std::size_t mark() { return tap->mark(); }

  // Reads until at least `samples` ADC samples arrived or the emulator's time ran out.
  std::vector<halvik::SampleBlockPtr> readSamples(std::size_t samples, Microseconds patience = 10s) {
    std::vector<halvik::SampleBlockPtr> blocks;
    std::size_t got = 0;
    const Microseconds until = emulator->now() + patience;
    while (got < samples && emulator->now() < until) {
      for (auto& b : source->read()) {
        if (b->channelId == source->channels().front().id) got += b->size();
        blocks.push_back(std::move(b));
      }
    }
    return blocks;
  }

 private:
  Microseconds step_;
};

inline std::vector<std::uint8_t> opcodes(const std::vector<SentRequest>& sent) {
  std::vector<std::uint8_t> out;
  for (const SentRequest& r : sent) out.push_back(r.opcode);
  return out;
}

}  // namespace driver_test
