// Per-sample cost of the session's buffer paths, each beside the plainest code that moves the
// same samples:
//   - the reader's store path (HalvikDaqSession::storeBatchLocked: scale, flags, ring) against a
//     bare ring write of the same samples;
//   - halvik_daq_read_arrays against memcpy of the same records.
// Items are samples, so items_per_second of a pair gives the ratio directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capi/session.h"
#include "core/records.h"
#include "core/scale_model.h"
#include "halvik_daq.h"

namespace {

using halvik::capi::kRingMask;

constexpr double kRateHz = 38400.0;
constexpr std::size_t kSamplesPerFrame = 15;  // an electrical frame at the fast rates
const std::string kChannel = "vx3600/ch1";

// One reader batch as the driver hands it over at 38400 Hz with electrical frames: per frame a
// code block whose companion is the voltage block, then the voltage block itself (another channel,
// skipped by the session).
std::vector<halvik::SampleBlockPtr> electricalBatch(std::size_t frames) {
  std::vector<halvik::SampleBlockPtr> blocks;
  for (std::size_t f = 0; f < frames; ++f) {
    auto codes = std::make_shared<halvik::SampleBlock>();
    codes->channelId = kChannel;
    codes->firstIndex = f * kSamplesPerFrame;
    codes->sampleRate = halvik::SampleRate{38400, 1};
    codes->timeAnchor = static_cast<double>(f * kSamplesPerFrame) / kRateHz;
    codes->samplePeriod = 1.0 / kRateHz;
    codes->deviceTimeMs = static_cast<std::uint32_t>(f * kSamplesPerFrame * 1000 / 38400);
    std::vector<std::int32_t> raw(kSamplesPerFrame);
    std::vector<double> nanovolts(kSamplesPerFrame);
    for (std::size_t i = 0; i < kSamplesPerFrame; ++i) {
      raw[i] = static_cast<std::int32_t>(2684354 + 37 * (f * kSamplesPerFrame + i) % 5000);
      nanovolts[i] = static_cast<double>(raw[i]) * 0.0186;
    }
    codes->samples = std::move(raw);
    auto volts = std::make_shared<halvik::SampleBlock>(*codes);
    volts->channelId = kChannel + "/voltage";
    volts->samples = std::move(nanovolts);
    codes->companion = volts;
    blocks.push_back(codes);
    blocks.push_back(volts);
  }
  return blocks;
}

// The electrical nameplate scale of a 1000 N, 2 mV/V bridge at 5 V: the one in force at 38400 Hz.
halvik::ScaleModel electricalNameplateScale() {
  halvik::InputSettings settings{halvik::SampleRate{38400, 1}, 32, true};
  halvik::SensorProfile sensor;
  halvik::BridgeSensorSettings bridge;
  bridge.configured = true;
  bridge.unit = 4;  // N
  bridge.sensitivity = 2.0;
  bridge.range = 1000.0;
  sensor.bridge = bridge;
  return halvik::bridgeElectricalNameplateScale(settings, sensor, 5.0);
}

std::size_t samplesOf(const std::vector<halvik::SampleBlockPtr>& blocks) {
  std::size_t n = 0;
  for (const auto& b : blocks) {
    if (b->channelId == kChannel) n += b->size();
  }
  return n;
}

// Range 0: frames per reader batch.
void BM_StoreBatch(benchmark::State& state) {
  const auto blocks = electricalBatch(static_cast<std::size_t>(state.range(0)));
  const std::size_t samples = samplesOf(blocks);
  HalvikDaqSession session;
  session.scale = electricalNameplateScale();
  if (!session.scale.enabled) {
    state.SkipWithError("scale not enabled");
    return;
  }
  for (auto _ : state) {
    std::lock_guard<std::mutex> data(session.dataMutex);
    benchmark::DoNotOptimize(session.storeBatchLocked(blocks, kChannel));
    // A reader keeps up: the ring never reaches its overflow path.
    session.clearBufferLocked();
  }
  benchmark::DoNotOptimize(session.ring[0]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}

// The same samples written to the same ring with no scale, flags or statistics.
void BM_BareRingWrite(benchmark::State& state) {
  const auto blocks = electricalBatch(static_cast<std::size_t>(state.range(0)));
  const std::size_t samples = samplesOf(blocks);
  std::unique_ptr<HalvikDaqSample[]> ring(new HalvikDaqSample[halvik::capi::kRingCapacity]());
  std::uint64_t head = 0;
  for (auto _ : state) {
    std::uint64_t count = 0;
    for (const auto& block : blocks) {
      if (block->channelId != kChannel) continue;
      const auto& codes = std::get<std::vector<std::int32_t>>(block->samples);
      const double t0 = *block->timeAnchor;
      const double period = *block->samplePeriod;
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const double c = codes[i];
        ring[(head + count) & kRingMask] = HalvikDaqSample{t0 + period * static_cast<double>(i), c, codes[i], 0};
        ++count;
      }
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(ring[0]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}

// A simulator session whose ring is refilled with `count` records before every read; the
// records stay in the ring's memory, so a refill only resets the indices.
struct BufferedSession {
  explicit BufferedSession(std::uint64_t records) : count(records) {
    if (halvik_daq_open_simulator(&handle) != HALVIK_DAQ_OK) return;
    auto* s = static_cast<HalvikDaqSession*>(handle);
    std::lock_guard<std::mutex> data(s->dataMutex);
    for (std::uint64_t i = 0; i < records; ++i) {
      s->ring[i] = HalvikDaqSample{static_cast<double>(i) / kRateHz, 0.5 * static_cast<double>(i),
                                   static_cast<std::int32_t>(i), 0x04};
    }
  }
  ~BufferedSession() { halvik_daq_close(handle); }
  BufferedSession(const BufferedSession&) = delete;
  BufferedSession& operator=(const BufferedSession&) = delete;

  void refill() const {
    auto* s = static_cast<HalvikDaqSession*>(handle);
    std::lock_guard<std::mutex> data(s->dataMutex);
    s->head = 0;
    s->count = count;
  }

  HalvikDaqHandle handle = nullptr;
  std::uint64_t count;
};

// Range 0: records per read.
void BM_ReadArrays(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  BufferedSession session(n);
  if (session.handle == nullptr) {
    state.SkipWithError("cannot open the simulator");
    return;
  }
  std::vector<double> times(n);
  std::vector<double> values(n);
  std::vector<std::int32_t> raw(n);
  std::vector<std::uint32_t> flags(n);
  for (auto _ : state) {
    session.refill();
    std::uint32_t got = 0;
    const HalvikDaqStatus st =
        halvik_daq_read_arrays(session.handle, times.data(), values.data(), raw.data(), flags.data(), n, &got, 0);
    if (st != HALVIK_DAQ_OK || got != n) {
      state.SkipWithError("read_arrays did not return every record");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_MemcpyRecords(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<HalvikDaqSample> source(n);
  for (std::size_t i = 0; i < n; ++i) {
    source[i] = HalvikDaqSample{static_cast<double>(i) / kRateHz, 0.5 * static_cast<double>(i),
                                static_cast<std::int32_t>(i), 0x04};
  }
  std::vector<HalvikDaqSample> target(n);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), n * sizeof(HalvikDaqSample));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// 16 frames: about 6 ms of samples, a typical batch of the reader at 38400 Hz.
BENCHMARK(BM_StoreBatch)->Arg(16);
BENCHMARK(BM_BareRingWrite)->Arg(16);
// 4096 records: a typical read size of an application polling every 100 ms at 38400 Hz.
BENCHMARK(BM_ReadArrays)->Arg(4096);
BENCHMARK(BM_MemcpyRecords)->Arg(4096);

}  // namespace
