// Throughput of the receive path: FrameDecoder::feed + decodeSamples over a
// stream of 140-byte sample frames in realistic read sizes, against memcpy of
// the same bytes in the same chunks. The summary prints the ratio to memcpy
// and to the instrument's peak of 2560 frames per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/samples.h"

namespace {

using namespace halvik::vx3600;

// The stream holds one second of frames at the instrument's peak, so frames_per_second divided by
// kInstrumentPeakFramesPerSecond says how many times faster than real time the decoder runs.
constexpr std::size_t kFramesPerStream = 2560;  // one second at the instrument's peak
constexpr double kInstrumentPeakFramesPerSecond = 2560.0;

const std::vector<std::uint8_t>& sampleStream() {
  // Built once on first use, outside the timed loops, and shared by both benchmarks so that decode
  // and memcpy move identical bytes.
  static const std::vector<std::uint8_t> stream = [] {
    std::vector<std::uint8_t> bytes(kFramesPerStream * kSampleFrameLength);
    for (std::size_t f = 0; f < kFramesPerStream; ++f) {
      const std::span<std::uint8_t> frame = std::span(bytes).subspan(f * kSampleFrameLength, kSampleFrameLength);
      frame[0] = kKindSamples;
      frame[1] = 0x00;  // 32 codes
      writeU16(frame, kSampleSequenceOffset, static_cast<std::uint16_t>(f));
      writeU32(frame, kSampleDeviceTimeOffset, static_cast<std::uint32_t>(f * 12));
      for (std::size_t i = 0; i < kSampleMaxCodes; ++i) {
        // The result spans [-8388608, 8388607]: f=0, i=1 gives 97 - 8388608 = -8388511.
        writeI32(frame, kSampleCodesOffset + 4 * i, static_cast<std::int32_t>((f * 32 + i) * 97 % 16777216) - 8388608);
      }
    }
    return bytes;
  }();
  return stream;
}

void setRates(benchmark::State& state, std::size_t bytes, std::size_t frames) {
  const auto iterations = static_cast<double>(state.iterations());
  // Each iteration processes the whole stream, so the totals are scaled by the iteration count;
  // kIsRate then divides them by elapsed time.
  state.counters["bytes_per_second"] = benchmark::Counter(iterations * static_cast<double>(bytes),
                                                          benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  state.counters["frames_per_second"] =
      benchmark::Counter(iterations * static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Range 0: bytes per transport read.
void BM_DecodeSampleStream(benchmark::State& state) {
  const auto& stream = sampleStream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::int64_t checksum = 0;
  for (auto _ : state) {
    // A fresh decoder and tracker per iteration keep partial frames and sequence state from
    // carrying into the next pass, so every pass decodes the same frame sequence starting from
    // zero.
    FrameDecoder decoder;
    SequenceTracker tracker;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The final read is shortened to the bytes that remain when the stream size is not a
      // multiple of chunk.
      const std::size_t length = std::min(chunk, stream.size() - at);
      for (const Frame& frame : decoder.feed(std::span(stream).subspan(at, length))) {
        const SampleFrame samples = decodeSamples(frame);
        // Folding the tracker result and the last code into checksum keeps the decoding work
        // observable, so the compiler cannot discard it.
        checksum += tracker.observe(samples.sequence) + samples.codes[samples.count - 1];
      }
    }
    benchmark::DoNotOptimize(checksum);
  }
  setRates(state, stream.size(), kFramesPerStream);
}

void BM_MemcpySampleStream(benchmark::State& state) {
  const auto& stream = sampleStream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> target(stream.size());
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t length = std::min(chunk, stream.size() - at);
      // Each chunk is copied to the same offset, mirroring one feed call per transport read.
      std::memcpy(target.data() + at, stream.data() + at, length);
      // Forces every chunk's copy to count on its own instead of being merged or elided.
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(target.data());
  }
  setRates(state, stream.size(), kFramesPerStream);
}

// 64: one USB full-speed packet; 512 and 4096: typical serial read sizes.
BENCHMARK(BM_DecodeSampleStream)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_MemcpySampleStream)->Arg(64)->Arg(512)->Arg(4096);

// Collects the rates so that the summary can set them side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Keeps only plain iteration runs; aggregate rows from repetitions and runs that reported an
      // error are left out.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto bytes = run.counters.find("bytes_per_second");
      const auto frames = run.counters.find("frames_per_second");
      // Keyed by the full name with its argument, such as "BM_DecodeSampleStream/512", which is
      // exactly what printSummary rebuilds; a later run under the same name overwrites the earlier
      // one.
      if (bytes != run.counters.end()) bytesPerSecond[run.benchmark_name()] = bytes->second.value;
      if (frames != run.counters.end()) framesPerSecond[run.benchmark_name()] = frames->second.value;
    }
    // The usual console table is still printed for every run.
    ConsoleReporter::ReportRuns(runs);
  }

  void printSummary() const {
    std::printf("\nSummary (decode = FrameDecoder::feed + decodeSamples)\n");
    for (const char* chunk : {"64", "512", "4096"}) {
      const std::string decode = std::string("BM_DecodeSampleStream/") + chunk;
      const std::string copy = std::string("BM_MemcpySampleStream/") + chunk;
      // A chunk size is skipped when either side of the pair did not run, for example under a
      // benchmark filter.
      if (!bytesPerSecond.contains(decode) || !bytesPerSecond.contains(copy)) continue;
      const double decodeRate = bytesPerSecond.at(decode);
      const double copyRate = bytesPerSecond.at(copy);
      // Rates are raw bytes per second, so dividing by 1e6 prints decimal megabytes regardless of
      // the counter's kIs1024 display flag.
      std::printf("  chunk %5s B: decode %8.1f MB/s, memcpy %9.1f MB/s, decode/memcpy %.4f, "
                  "%.0f frames/s = %.0fx the instrument's peak\n",
                  chunk, decodeRate / 1e6, copyRate / 1e6, decodeRate / copyRate, framesPerSecond.at(decode),
                  framesPerSecond.at(decode) / kInstrumentPeakFramesPerSecond);
    }
  }

 private:
  std::map<std::string, double> bytesPerSecond;
  std::map<std::string, double> framesPerSecond;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Called only after all runs, since the maps fill while ReportRuns is called.
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
