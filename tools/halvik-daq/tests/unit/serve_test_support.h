// Waiting in the live view's unit tests: for a condition, with a bound that is never a speed
// requirement.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace cli::serve_test {

inline constexpr auto kPatience = std::chrono::seconds(60);

// True once `condition` holds; false when it did not within kPatience.
inline bool waitFor(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace cli::serve_test
