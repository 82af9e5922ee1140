// Acquisition side of the simulator: synthetic samples that are due by the clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "sim/engineering_signals.h"
#include "sim/map_entry.h"
#include "sim/simulator.h"

namespace halvik {
namespace {

// Each read waits 10 ms before it measures the elapsed time.
constexpr std::chrono::nanoseconds kReadPacing{10'000'000};
// Caps each channel at 4096 samples per read.
constexpr std::uint64_t kMaxBlockSamples = 4096;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMinCode = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double kMaxCode = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// A bridge code is the waveform through the channel's scale, rounded, so that applying the scale
// gives the waveform back whatever the nameplate; only what a 32-bit code cannot hold saturates.
std::int32_t bridgeCode(double value) {
  // NaN becomes 0, and infinities or out-of-range values clamp to the int32 limits. With factor
  // 0.001, a load of 40.5 gives the code 40500.
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::llround(std::clamp(value, kMinCode, kMaxCode)));
}

}  // namespace

void Simulator::start() {
  // Clearing the counters makes every channel's firstIndex restart at 0 on each start. Elapsed
  // time is measured from startTime_.
  sampleCounters_.clear();
  startTime_ = clock_->now();
  running_ = true;
}

void Simulator::stop() { running_ = false; }

std::vector<SampleBlockPtr> Simulator::read() {
  if (!running_) return {};
  // Sleeping before the clock is read means each call sees at least the pacing interval of new
  // time.
  clock_->sleepFor(kReadPacing);

  const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - startTime_).count();
  const double elapsed = static_cast<double>(elapsedNs) / 1e9;

  std::vector<SampleBlockPtr> blocks;
  for (std::size_t position = 0; position < channels_.size(); ++position) {
    const ChannelDescriptor& channel = channels_[position];
    // operator[] creates a zero counter on a channel's first read after start.
    std::uint64_t& counter = sampleCounters_[channel.id];
    const double dueSamples = channel.settings.sampleRate.hertz() * elapsed;
    // Truncates the due count: 4800 Hz for 0.0105 s gives 50.4, so 50 samples are due.
    const std::uint64_t due = dueSamples > 0.0 ? static_cast<std::uint64_t>(dueSamples) : 0;
    if (due <= counter) continue;
    // A caller that fell behind gets the backlog over the next calls, block by block.
    const std::uint64_t count = std::min(due - counter, kMaxBlockSamples);
    blocks.push_back(makeBlock(channel, position, counter, count));
    counter += count;
  }
  return blocks;
}

SampleBlockPtr Simulator::makeBlock(const ChannelDescriptor& channel, std::size_t position, std::uint64_t first,
                                    std::uint64_t count) const {
  auto block = std::make_shared<SampleBlock>();
  block->channelId = channel.id;
  block->firstIndex = first;
  block->sampleRate = channel.settings.sampleRate;
  block->status = kBlockSimulated;

  const SampleRate& rate = channel.settings.sampleRate;
  // Sample times follow the sample index, never the time of the call.
  const auto timeAt = [&](std::uint64_t k) { return rate.secondsAt(first + k); };
  // The channel's position in channels_ is used as a phase offset, so channels of the same kind do
  // not move in lockstep.
  const double channelPhase = static_cast<double>(position);

  switch (channel.inputKind) {
    case InputKind::Voltage: {
      const double volts = requiredEntry(voltages_, channel.id).load();
      // A voltage channel returns the value held at the moment of the read, repeated for every
      // sample in the block.
      block->samples = std::vector<double>(count, volts);
      break;
    }
    case InputKind::Iepe: {
      std::optional<VibrationSignal> stimulus;
      {
        const std::lock_guard lock(vibrationMutex_);
        const auto it = vibrations_.find(channel.id);
        if (it != vibrations_.end()) stimulus = it->second;
      }
      std::vector<double> samples(count);
      for (std::uint64_t k = 0; k < count; ++k) {
        const double t = timeAt(k);
        // With a stimulus, the peak is √2 times the RMS value at the set frequency. Without one, a
        // fixed mix of two sines on an angular-frequency scale peaks below 0.8 V.
        samples[k] = stimulus ? kSqrt2 * stimulus->rms * std::sin(kTwoPi * stimulus->frequency * t)
                              : (6.0 * std::sin(65.0 * t + 2.0 * channelPhase) + 2.0 * std::sin(173.0 * t)) / 10.0;
      }
      block->samples = std::move(samples);
      break;
    }
    case InputKind::Bridge: {
      std::vector<std::int32_t> codes(count);
      for (std::uint64_t k = 0; k < count; ++k) {
        const double t = timeAt(k);
        // The load swings between about 21.8 and 48.2.
        const double load = 35.0 + 12.0 * std::sin(1.3 * t + channelPhase) + 1.2 * std::sin(14.0 * t);
        // Dividing by the scale factor means that applying the scale to the code recovers the load
        // to within rounding.
        codes[k] = bridgeCode(load / channel.scale.factor);
      }
      block->samples = std::move(codes);
      break;
    }
    case InputKind::Engineered: {
      const MeasurementType type = channel.measurement ? channel.measurement->current : MeasurementType::Digital;
      if (type == MeasurementType::Digital) {
        const double toggleRate = channel.label == "DI1" ? 4.0 : 8.0;
        std::vector<std::int32_t> levels(count);
        for (std::uint64_t k = 0; k < count; ++k) {
          // The level flips every 1/toggleRate seconds: DI1 every 0.25 s, DI2 and any other label
          // every 0.125 s.
          levels[k] = static_cast<std::int32_t>(static_cast<std::uint64_t>(std::floor(timeAt(k) * toggleRate)) % 2);
        }
        block->samples = std::move(levels);
        break;
      }
      const EngineeringSignal* signal = engineeringSignal(type);
      // Reached only if an engineered channel's current type has no row in kEngineeringSignals.
      if (signal == nullptr) throw std::logic_error("Unsupported input mode");
      std::vector<double> samples(count);
      for (std::uint64_t k = 0; k < count; ++k) {
        // A 1 Hz sine around the row's centre: current loop runs 4 to 20 mA and percent 5 to 95.
        samples[k] = signal->center + signal->amplitude * std::sin(kTwoPi * timeAt(k));
      }
      block->samples = std::move(samples);
      break;
    }
  }
  return block;
}

}  // namespace halvik
