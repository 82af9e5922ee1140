// A simulation clock the test moves by hand; a read's pause may advance it or not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sim/simulation_clock.h"

namespace halvik::testing {

class ManualClock final : public SimulationClock {
 public:
  TimePoint now() const override { return TimePoint{} + std::chrono::nanoseconds(nowNs_.load()); }

  void sleepFor(std::chrono::nanoseconds duration) override {
    ++sleeps_;
    if (sleepAdvances_) nowNs_ += duration.count();
  }

  void advance(std::chrono::nanoseconds duration) { nowNs_ += duration.count(); }
  void setSleepAdvances(bool advances) { sleepAdvances_ = advances; }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<std::int64_t> nowNs_{1'000'000'000'000};  // an arbitrary non-zero origin
  std::atomic<bool> sleepAdvances_{true};
  std::atomic<int> sleeps_{0};
};

}  // namespace halvik::testing
