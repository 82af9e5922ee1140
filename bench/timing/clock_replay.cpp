// Offline replay of the packet clock: synthetic but realistic packet arrivals (an instrument
// whose clock counts whole milliseconds and may run fast or slow, an emulator-like sender that
// wakes every millisecond and writes what is due at once, a host whose wake-ups have a floor and
// a random tail, bursts, 200 ms stalls) fed to PacketClock, and the statistics of
// scripts/timing-report.sh computed on the sample times it gives. Deterministic (fixed seeds),
// independent of the machine's load, so that changes to the packet clock can be judged side by
// side. A measurement, not a test: it prints a table and exits 0.
//
// Usage: halvik_clock_replay [--seconds S] [--seed N]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vx3600/driver/packet_clock.h"

namespace {

using halvik::vx3600::PacketClock;
using halvik::vx3600::PacketPlacement;

// Random delays: a floor, an exponential tail, and now and then a long one.
struct Delay {
  double floor = 0.0;
  double tailMean = 0.0;
  double longChance = 0.0;  // per draw
  double longMin = 0.0;
  double longMax = 0.0;

  double draw(std::mt19937_64& rng) const {
    double d = floor;
    if (tailMean > 0) d += std::exponential_distribution<double>(1.0 / tailMean)(rng);
    if (longChance > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < longChance) {
      d += std::uniform_real_distribution<double>(longMin, longMax)(rng);
    }
    return d;
  }
};

struct Scenario {
  std::string label;
  double rateHz;
  std::uint32_t points;
  double deviceSpeed = 1.0;    // device seconds per host second
  double senderTick = 0.001;   // the sender wakes this long after its last wake-up ...
  Delay senderLate;            // ... plus this
  Delay transfer;              // from the sender's write to the reader's wake-up
  double readEvery = 0.0;      // 0: the reader wakes when bytes arrive; else on this schedule
  double stallEvery = 0.0;     // the reader stalls `stallFor` this often (from its first second on)
  double stallFor = 0.0;
  double perPacket = 2e-6;     // the reader's cost per packet
  std::uint32_t readLimit = 0; // packets per read at most (0: all that have arrived)
};

struct Stats {
  std::uint64_t steps = 0;
  double median = 0, p99 = 0, minStep = 0, maxStep = 0;
  double offNominal10 = 0;  // share in %
  double offMean1 = 0;      // share in %
  std::uint64_t notForward = 0;
  double line = 0;      // largest distance from the straight line, from the second second on
  double driftMax = 0;  // against the instrument's clock, from the second second on
  double driftEnd = 0;
};

double quantile(std::vector<double> v, double q) {
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

Stats replay(const Scenario& s, double seconds, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const double devicePeriod = 1.0 / s.rateHz;
  const double deviceStartMs = 5.0 + std::uniform_real_distribution<double>(0, 1)(rng);
  const auto packets = static_cast<std::uint64_t>(seconds * s.rateHz / s.points);
  // Host time of device time d seconds since the first sample.
  const auto hostOf = [&](double d) { return d / s.deviceSpeed; };

  // The sender: wakes, writes every packet whose last sample is complete, in one write.
  std::vector<double> written(packets);
  {
    double wake = 0.0;
    std::uint64_t j = 0;
    while (j < packets) {
      wake += s.senderTick + s.senderLate.draw(rng);
      while (j < packets && hostOf(static_cast<double>((j + 1) * s.points) * devicePeriod) <= wake) written[j++] = wake;
    }
  }
  // The bytes of a write are available to the reader after the transfer delay; never before
  // those of an earlier write.
  std::vector<double> available(packets);
  for (std::uint64_t j = 0; j < packets; ++j) {
    const double a = j > 0 && written[j] == written[j - 1] ? available[j - 1] : written[j] + s.transfer.draw(rng);
    available[j] = j > 0 ? std::max(a, available[j - 1]) : a;
  }

  PacketClock clock;
  std::vector<double> times;
  times.reserve(packets * s.points);
  double now = 0.0;
  std::uint64_t j = 0;
  double nextStall = s.stallEvery > 0 ? 1.0 + s.stallEvery : INFINITY;
  while (j < packets) {
    // The reader wakes for the next bytes (or on its schedule) and takes all there are.
    double at = std::max(now, available[j]);
    if (s.readEvery > 0) at = std::ceil(at / s.readEvery) * s.readEvery;
    if (at >= nextStall) {
      at = std::max(at, nextStall + s.stallFor);
      nextStall += s.stallEvery;
    }
    clock.beginRead(at);
    now = at;
    const double readStart = at;
    for (std::uint32_t handled = 0; j < packets && available[j] <= readStart && (s.readLimit == 0 || handled < s.readLimit);
         ++j, ++handled) {
      now += s.perPacket;
      const std::uint64_t first = j * s.points;
      const double deviceMs = deviceStartMs + static_cast<double>(first) * devicePeriod * 1000.0;
      const PacketPlacement placed =
          clock.place(static_cast<std::uint32_t>(std::floor(deviceMs)), now, s.rateHz, s.points, first);
      for (std::uint32_t i = 0; i < s.points; ++i) times.push_back(placed.anchor + placed.period.value_or(0.0) * i);
    }
  }

  Stats st;
  std::vector<double> steps(times.size() - 1);
  for (std::size_t k = 1; k < times.size(); ++k) steps[k - 1] = times[k] - times[k - 1];
  st.steps = steps.size();
  double sum = 0;
  std::uint64_t off10 = 0;
  for (const double d : steps) {
    sum += d;
    st.notForward += d <= 0 ? 1 : 0;
    off10 += std::abs(d - devicePeriod) > 0.1 * devicePeriod ? 1 : 0;
  }
  const double mean = sum / static_cast<double>(steps.size());
  std::uint64_t off1 = 0;
  for (const double d : steps) off1 += std::abs(d - mean) > 0.01 * mean ? 1 : 0;
  st.offNominal10 = 100.0 * static_cast<double>(off10) / static_cast<double>(steps.size());
  st.offMean1 = 100.0 * static_cast<double>(off1) / static_cast<double>(steps.size());
  const auto [lo, hi] = std::minmax_element(steps.begin(), steps.end());
  st.minStep = *lo;
  st.maxStep = *hi;
  st.median = quantile(steps, 0.5);
  st.p99 = quantile(steps, 0.99);

  const auto perSecond = static_cast<std::size_t>(std::llround(s.rateHz));
  const std::size_t from = perSecond;
  if (times.size() > from + 2) {
    const double n = static_cast<double>(times.size() - from);
    double mk = 0, mt = 0;
    for (std::size_t k = from; k < times.size(); ++k) {
      mk += static_cast<double>(k);
      mt += times[k];
    }
    mk /= n;
    mt /= n;
    double skk = 0, skt = 0;
    for (std::size_t k = from; k < times.size(); ++k) {
      skk += (static_cast<double>(k) - mk) * (static_cast<double>(k) - mk);
      skt += (static_cast<double>(k) - mk) * (times[k] - mt);
    }
    const double slope = skt / skk;
    for (std::size_t k = from; k < times.size(); ++k) {
      st.line = std::max(st.line, std::abs(times[k] - mt - slope * (static_cast<double>(k) - mk)));
    }
  }
  // Drift: per second, the mean of the sample times less the host times of the instrument's
  // clock, against the same in the second second.
  double reference = NAN;
  for (std::size_t sec = 1; (sec + 1) * perSecond <= times.size(); ++sec) {
    double m = 0;
    for (std::size_t k = sec * perSecond; k < (sec + 1) * perSecond; ++k) {
      m += times[k] - hostOf(static_cast<double>(k) * devicePeriod);
    }
    m /= static_cast<double>(perSecond);
    if (std::isnan(reference)) reference = m;
    st.driftEnd = m - reference;
    st.driftMax = std::max(st.driftMax, std::abs(st.driftEnd));
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  std::uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: halvik_clock_replay [--seconds S] [--seed N]\n");
      return 2;
    }
  }
  // A quiet host: the sender's wake-ups 50 us late plus a tail of 20 us, one in a thousand
  // 0.2 to 2 ms late; the transfer and the reader's wake-up 40 us plus a tail of 30 us.
  const Delay quietSender{50e-6, 20e-6, 1e-3, 0.2e-3, 2e-3};
  const Delay quietTransfer{40e-6, 30e-6, 1e-3, 0.1e-3, 1e-3};
  // Both cores busy: longer tails, a scheduler slice now and then.
  const Delay busySender{60e-6, 150e-6, 2e-2, 1e-3, 4e-3};
  const Delay busyTransfer{50e-6, 200e-6, 2e-2, 1e-3, 4e-3};
  std::vector<Scenario> scenarios;
  for (const double rate : {38400.0, 4800.0, 1200.0, 60.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "%g Hz", rate);
    const std::string r = name;
    scenarios.push_back({r + " quiet", rate, 15, 1.0, 0.001, quietSender, quietTransfer});
    scenarios.push_back({r + " quiet, clock 100 ppm fast", rate, 15, 1.0001, 0.001, quietSender, quietTransfer});
    scenarios.push_back({r + " busy", rate, 15, 1.0, 0.001, busySender, busyTransfer});
    scenarios.push_back({r + " quiet, 200 ms stall every 20 s", rate, 15, 1.0, 0.001, quietSender, quietTransfer, 0.0,
                         20.0, 0.2});
    scenarios.push_back({r + " quiet, read every 16 ms", rate, 15, 1.0, 0.001, quietSender, quietTransfer, 0.016});
    // After each stall the reader takes 30 packets per read at 82 % of a packet's time each:
    // for about a second every packet it handles is late.
    scenarios.push_back({r + " busy, 200 ms stall every 20 s, slow catch-up", rate, 15, 1.0, 0.001, busySender,
                         busyTransfer, 0.0, 20.0, 0.2, 0.82 * 15 / rate, 30});
    scenarios.push_back({r + " quiet, clock 2 % slow", rate, 15, 0.98, 0.001, quietSender, quietTransfer});
    scenarios.push_back({r + " quiet, clock 2 % fast", rate, 15, 1.02, 0.001, quietSender, quietTransfer});
  }
  std::printf("| scenario | median us | p99 us | min / max us | >10%% off nom | >1%% off mean | line ms | drift max / end ms | not fwd |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Scenario& s : scenarios) {
    const Stats st = replay(s, seconds, seed);
    std::printf("| %s | %.2f | %.2f | %.2f / %.2f | %.3f %% | %.3f %% | %.3f | %.3f / %.3f | %llu |\n", s.label.c_str(),
                st.median * 1e6, st.p99 * 1e6, st.minStep * 1e6, st.maxStep * 1e6, st.offNominal10, st.offMean1,
                st.line * 1e3, st.driftMax * 1e3, st.driftEnd * 1e3, static_cast<unsigned long long>(st.notForward));
  }
  return 0;
}
