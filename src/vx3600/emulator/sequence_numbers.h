// Sequence numbers of stored tables and records: 0 means nothing stored, so counting skips it.
#pragma once

#include <cstdint>

namespace halvik::vx3600::emu {

constexpr std::uint32_t nextSequence(std::uint32_t sequence) { return sequence + 1 == 0 ? 1 : sequence + 1; }

}  // namespace halvik::vx3600::emu
