// The interactive terminal of `halvik-daq monitor`: keys without Enter or echo, a screen of its
// own (the alternate screen, cursor hidden), all restored when the object goes, also after
// Ctrl-C, which stays a signal (see StopSignals).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli {

class Console {
 public:
  // Throws std::runtime_error when standard input or output is not a terminal.
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The next key pressed (its character), waiting at most `timeout`; none when no key came.
  std::optional<char> readKey(std::chrono::milliseconds timeout);
  // Replaces what the screen shows with `lines`.
  void draw(const std::vector<std::string>& lines);

 private:
  struct Saved;  // the terminal's settings before, per platform
  std::unique_ptr<Saved> saved_;
};

}  // namespace cli
