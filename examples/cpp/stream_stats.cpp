// stream_stats: stream for some seconds and print what arrived: count, rate, mean, extremes,
// and the session's counters.
//
//   stream_stats SECONDS [RATE_HZ] [PORT]
//
// PORT is a port name or USB serial, or "sim" (the default) for the built-in simulator. Uses
// the C++ wrapper halvik_daq.hpp only, like any application.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "halvik_daq.hpp"

namespace daq = halvik::daq;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: stream_stats SECONDS [RATE_HZ] [PORT|sim]\n";
    return 2;
  }
  // atof gives 0 for text that is not a number, and that makes wanted 0 so that the read loop
  // never runs.
  const double seconds = std::atof(argv[1]);
  const std::string port = argc > 3 ? argv[3] : "sim";
  try {
    daq::Device dev = port == "sim" ? daq::Device::open_simulator() : daq::Device::open(port);
    // The rate is set before info is read, so sample_rate_hz below is the rate the wanted count is
    // based on.
    if (argc > 2) dev.set_sample_rate(std::atof(argv[2]));
    const daq::DeviceInfo info = dev.info();
    // The duration in samples, rounded: for example 2.5 s at 1000 Hz gives llround(2500.0) = 2500.
    const auto wanted = static_cast<std::uint64_t>(std::llround(seconds * info.sample_rate_hz));

    std::vector<daq::Sample> chunk(4096);
    std::uint64_t count = 0;
    std::uint64_t gaps = 0;
    double sum = 0.0;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    dev.start();
    while (count < wanted) {
      // It never asks for more than remains, so count stops exactly at wanted: 10000 samples are
      // read as 4096, 4096 and 1808.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), wanted - count));
      const std::size_t n = dev.read(chunk.data(), want, std::chrono::seconds(2));
      // A zero return after the 2 s timeout ends the run through the std::exception handler with
      // exit status 1.
      if (n == 0) throw std::runtime_error("no samples for 2 s");
      for (std::size_t i = 0; i < n; ++i) {
        sum += chunk[i].value;
        low = std::min(low, chunk[i].value);
        high = std::max(high, chunk[i].value);
        // This counts samples that carry the gap flag, not the number of samples lost.
        gaps += (chunk[i].flags & daq::kFlagGap) != 0 ? 1 : 0;
      }
      count += n;
    }
    dev.stop();
    // The counters are read after stop, so they cover the whole session.
    const daq::Stats stats = dev.stats();
    std::cout << "samples: " << count << " (" << info.sample_rate_hz << " Hz, " << info.unit << ")\n"
              << "mean: " << sum / static_cast<double>(count) << "\nmin: " << low << "\nmax: " << high << "\n"
              << "gaps: " << gaps << "\nreceived: " << stats.samples_received << " dropped: " << stats.samples_dropped
              << "\n";
    return 0;
  } catch (const daq::Error& e) {
    std::cerr << "stream_stats: " << daq::status_name(e.status()) << " (" << e.status() << "): " << e.what() << "\n"
              << "  meaning: " << e.meaning() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "stream_stats: " << e.what() << "\n";
    return 1;
  }
}
