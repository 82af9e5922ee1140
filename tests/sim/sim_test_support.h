// Small lookups shared by the simulator tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "sim/simulator.h"

namespace halvik::testing {

inline ChannelDescriptor channelById(const Simulator& simulator, const std::string& id) {
  const auto list = simulator.channels();
  const auto it = std::find_if(list.begin(), list.end(), [&](const ChannelDescriptor& c) { return c.id == id; });
  if (it == list.end()) {
    ADD_FAILURE() << "no channel " << id;
    return {};
  }
  return *it;
}

inline SampleBlockPtr blockFor(const std::vector<SampleBlockPtr>& blocks, const std::string& id) {
  for (const auto& block : blocks) {
    if (block->channelId == id) return block;
  }
  return nullptr;
}

// Copies, so that a block read inline in an expression may go away afterwards.
inline std::vector<double> doublesOf(const SampleBlock& block) {
  return std::get<std::vector<double>>(block.samples);
}

inline std::vector<std::int32_t> codesOf(const SampleBlock& block) {
  return std::get<std::vector<std::int32_t>>(block.samples);
}

inline constexpr const char* kBridgeId = "sim-bridge/ch1";
inline constexpr const char* kAi1 = "sim-measurements/AI1";
inline constexpr const char* kAi2 = "sim-measurements/AI2";
inline constexpr const char* kAi3 = "sim-measurements/AI3";
inline constexpr const char* kAi5 = "sim-measurements/AI5";
inline constexpr const char* kAi6 = "sim-measurements/AI6";
inline constexpr const char* kDi1 = "sim-measurements/DI1";
inline constexpr const char* kDi2 = "sim-measurements/DI2";

// Runs a call that must throw E with exactly the given text.
template <typename E, typename F>
void expectThrowWithText(F&& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "expected an exception with \"" << text << "\"";
  } catch (const std::exception& error) {
    // Exact type: std::invalid_argument must not pass for std::logic_error.
    EXPECT_EQ(typeid(error), typeid(E)) << "text \"" << error.what() << "\"";
    EXPECT_EQ(std::string(error.what()), text);
  }
}

}  // namespace halvik::testing
