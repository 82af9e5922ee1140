// scaledValue on an 11-point calibration table against the same call on a linear scale (factor and
// offset), over inputs spread across the table's span. Items are samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/scale_model.h"

namespace {

constexpr std::size_t kInputs = 4096;
constexpr double kFullScaleCode = 5368709.0;  // 2 mV/V at gain 32, ratiometric

// Eleven points from zero to full scale with a slight bow, as a loading calibration has.
halvik::ScaleModel tableScale() {
  halvik::ScaleModel scale;
  scale.id = "bench-table";
  scale.enabled = true;
  for (int i = 0; i <= 10; ++i) {
    const double x = kFullScaleCode * i / 10.0;
    scale.points.push_back({x, 100.0 * i + 0.4 * i * (10 - i)});
  }
  return scale;
}

halvik::ScaleModel linearScale() {
  halvik::ScaleModel scale;
  scale.id = "bench-linear";
  scale.enabled = true;
  scale.factor = 1000.0 / kFullScaleCode;
  scale.offset = 0.0;
  return scale;
}

// Inputs walk the span in a scattered order so that the table search cannot ride one segment.
const std::vector<double>& inputs() {
  static const std::vector<double> values = [] {
    std::vector<double> v(kInputs);
    for (std::size_t i = 0; i < kInputs; ++i) {
      v[i] = kFullScaleCode * static_cast<double>((i * 2654435761u) % kInputs) / kInputs;
    }
    return v;
  }();
  return values;
}

void runScale(benchmark::State& state, const halvik::ScaleModel& scale) {
  const auto& xs = inputs();
  double sum = 0.0;
  for (auto _ : state) {
    for (const double x : xs) sum += halvik::scaledValue(x, scale);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * xs.size()));
}

void BM_ScaledValueTable11(benchmark::State& state) { runScale(state, tableScale()); }
void BM_ScaledValueLinear(benchmark::State& state) { runScale(state, linearScale()); }

BENCHMARK(BM_ScaledValueTable11);
BENCHMARK(BM_ScaledValueLinear);

}  // namespace
