// Electrical-voltage companion reconstruction and the plot peak envelope.
// Sample timing itself lives on SampleRate and SampleBlock (records.h).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace halvik {

// Suffix that turns a bridge channel id into the id of its electrical-voltage channel.
inline constexpr std::string_view kVoltageChannelSuffix = "/voltage";

// True when `voltage` is the electrical-voltage companion of `raw`: same positions, rate and timing.
bool isVoltageCompanion(const SampleBlock& raw, const SampleBlock& voltage);

// Rebuilds the electrical voltage (nanovolts) of a raw bridge block from the voltage channel's
// electrical table, bit-exactly as the instrument computes it. Null when not applicable.
SampleBlockPtr reconstructElectricalVoltage(const SampleBlock& raw, const ChannelDescriptor& rawChannel,
                                            const ChannelDescriptor& voltageChannel);

// True when the host-side reconstruction reproduces the instrument's companion block exactly.
bool canReconstructElectricalVoltage(const SampleBlock& raw, const SampleBlock& voltage,
                                     const ChannelDescriptor& rawChannel,
                                     const ChannelDescriptor& voltageChannel);

// Thins a plot series to at most maxPoints while keeping each bucket's extremes.
// Throws std::invalid_argument when maxPoints < 4.
std::vector<PlotPoint> peakEnvelope(std::span<const PlotPoint> points, std::size_t maxPoints);

}  // namespace halvik
