// Time source of the simulator: where "now" comes from and how the read loop is paced.
#pragma once

#include <chrono>
#include <memory>

namespace halvik {

class SimulationClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~SimulationClock() = default;

  virtual TimePoint now() const = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

 protected:
  SimulationClock() = default;
  SimulationClock(const SimulationClock&) = default;
  SimulationClock& operator=(const SimulationClock&) = default;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
std::shared_ptr<SimulationClock> steadySimulationClock();

}  // namespace halvik
