// batches: have the SDK call back with every N samples, and print one line per batch.
//
//   batches N BATCHES [PORT]
//
// PORT is a port name or USB serial, or "sim" (the default) for the built-in simulator. The
// callbacks run on a thread the Device owns; this thread waits until BATCHES batches came,
// the stream failed, or 30 s passed, then stops.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "halvik_daq.hpp"

namespace daq = halvik::daq;

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: batches N BATCHES [PORT|sim]\n";
    return 2;
  }
  const auto every = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  const long wanted = std::atol(argv[2]);
  const std::string port = argc > 3 ? argv[3] : "sim";

  std::mutex mutex;
  std::condition_variable changed;
  long batches = 0;
  bool ended = false;
  try {
    daq::Device dev = port == "sim" ? daq::Device::open_simulator() : daq::Device::open(port);
    const std::string unit = dev.info().unit;
    daq::StreamHandlers handlers;
    handlers.on_gap = [](const daq::Gap& gap) {
      std::cout << "gap before sample " << gap.index << " (lost " << (gap.lost ? std::to_string(*gap.lost) : "?")
                << ")\n";
    };
    handlers.on_failure = [](const daq::Error& e) {
      std::cout << "failed: " << e.what() << "\n  meaning: " << e.meaning() << "\n";
    };
    handlers.on_end = [&](const daq::End& end) {
      std::lock_guard<std::mutex> lock(mutex);
      std::cout << "ended with " << end.unfinished.size() << " samples of an unfinished batch\n";
      ended = true;
      changed.notify_all();
    };
    dev.on_samples(
        every,
        [&](const std::vector<daq::Sample>& batch) {
          double sum = 0.0;
          for (const daq::Sample& s : batch) sum += s.value;
          std::lock_guard<std::mutex> lock(mutex);
          std::cout << "batch " << batches << ": " << batch.size() << " samples from t = " << batch.front().time_s
                    << " s, mean " << sum / static_cast<double>(batch.size()) << " " << unit << "\n";
          ++batches;
          changed.notify_all();
        },
        handlers);
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return batches >= wanted || ended; });
    }
    dev.stop();  // joins the callback thread; throws what a callback threw, if one did
    return batches >= wanted ? 0 : 1;
  } catch (const daq::Error& e) {
    std::cerr << "batches: " << daq::status_name(e.status()) << " (" << e.status() << "): " << e.what() << "\n"
              << "  meaning: " << e.meaning() << "\n";
    return 1;
  }
}
