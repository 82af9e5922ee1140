// The instrument's electrical companion values: each code of a sample frame turned into the
// voltage at the bridge input with the electrical table, by the same integer rule that the
// library's reconstruction applies, so that a host can check the two against each other.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "vx3600/emulator/replies.h"
#include "vx3600/protocol/electrical_bank.h"

namespace halvik::vx3600::emu {

class CompanionRule {
 public:
  // `bank` must hold at least two points; its table is copied.
  CompanionRule(const ElectricalBank& bank, std::uint16_t gain);

  // Fills the companion values and the validity mask of an electrical frame from its codes.
  // Saturated codes, codes beyond the table's ends and results beyond 32 bits get no value.
  void apply(SampleFrameContent& frame);

 private:
  ChannelDescriptor adc_;
  ChannelDescriptor voltage_;
  SampleBlock codes_;
  std::int64_t lowest_ = 0;  // first and last table codes, with their 8 fraction bits
  std::int64_t highest_ = 0;
};

}  // namespace halvik::vx3600::emu
