/*
 * Builds the channel list once, at construction, and looks channels up by id. Without a clock the
 * steady clock is used. The bridge channel is always added, and the measurement channels only for
 * withMeasurements, so any other scenario value yields the single bridge channel.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <utility>

namespace halvik {

Simulator::Simulator(SimulationScenario scenario, std::shared_ptr<SimulationClock> clock)
    : clock_(clock ? std::move(clock) : steadySimulationClock()) {
  addBridgeChannel();
  if (scenario == SimulationScenario::withMeasurements) addMeasurementChannels();
}

// Returns a copy, so a caller never holds a reference into channels_.
std::vector<ChannelDescriptor> Simulator::channels() const { return channels_; }

ChannelDescriptor* Simulator::findChannel(const std::string& channelId) {
  const auto it = std::find_if(channels_.begin(), channels_.end(),
                               [&](const ChannelDescriptor& c) { return c.id == channelId; });
  // A linear search that returns the first channel with that id. The pointer points into
  // channels_.
  return it == channels_.end() ? nullptr : &*it;
}

const ChannelDescriptor* Simulator::findChannel(const std::string& channelId) const {
  const auto it = std::find_if(channels_.begin(), channels_.end(),
                               [&](const ChannelDescriptor& c) { return c.id == channelId; });
  return it == channels_.end() ? nullptr : &*it;
}

}  // namespace halvik
