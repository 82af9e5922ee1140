// The electrical voltage of raw bridge codes, rebuilt on the host from the instrument's
// electrical table exactly as the instrument computes it, and the check that a companion block
// is that voltage.
#pragma once

#include <string_view>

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

}  // namespace halvik
