#include "vx3600/emulator/companion_rule.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/converter_codes.h"
#include "core/electrical_reconstruction.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu {

CompanionRule::CompanionRule(const ElectricalBank& bank, std::uint16_t gain)
    : lowest_(bank.points.front().first), highest_(bank.points.back().first) {
  // The table as a host holds it: codes without their 8 fraction bits, microvolts. Both turn
  // back into the instrument's integers exactly, so the reconstruction runs on the same table.
  adc_.id = "vx3600/adc";
  adc_.settings.gain = gain;
  voltage_.id = adc_.id + std::string(kVoltageChannelSuffix);
  voltage_.electricalVoltage = true;
  voltage_.electricalRateIndependent = true;  // the emulator applies the firmware's rate rule itself
  DeviceElectricalProfile profile;
  profile.gain = bank.gain;
  profile.rateMillihertz = bank.rateMillihertz;
  profile.points.reserve(bank.points.size());
  for (const auto& [code, nanovolts] : bank.points) {
    profile.points.push_back(CalibrationPoint{static_cast<double>(code) / kElectricalCodeScale, nanovolts / 1000.0});
  }
  voltage_.electrical = std::move(profile);
  codes_.channelId = adc_.id;
}

void CompanionRule::apply(SampleFrameContent& frame) {
  codes_.samples = frame.codes;
  const SampleBlockPtr volts = reconstructElectricalVoltage(codes_, adc_, voltage_);
  frame.companion.assign(frame.codes.size(), 0);
  if (!volts) return;
  for (std::size_t i = 0; i < frame.codes.size() && i < kElectricalMaxCodes; ++i) {
    // Beyond the table's ends the instrument sends no value and the host extrapolates; a
    // saturated code reconstructs to NaN.
    const std::int64_t at = std::int64_t{frame.codes[i]} * kElectricalCodeScale;
    const double nanovolts = volts->rawAt(i);
    if (at < lowest_ || at > highest_ || std::isnan(nanovolts)) continue;
    frame.companion[i] = static_cast<std::int32_t>(nanovolts);
    frame.validMask = static_cast<std::uint16_t>(frame.validMask | (1u << i));
  }
}

}  // namespace halvik::vx3600::emu
