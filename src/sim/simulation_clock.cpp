/*
 * Provides the default clock: now() reads std::chrono::steady_clock and sleepFor blocks the
 * calling thread, so the simulated timing follows real time.
 */
#include "sim/simulation_clock.h"

#include <thread>

namespace halvik {
namespace {

class SteadySimulationClock final : public SimulationClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<SimulationClock> steadySimulationClock() {
  return std::make_shared<SteadySimulationClock>();
}

}  // namespace halvik
