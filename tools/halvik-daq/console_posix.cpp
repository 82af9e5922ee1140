#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "console.h"

namespace cli {

struct Console::Saved {
  termios input{};
};

namespace {

void writeAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // the terminal went away; nothing left to show it to
    done += static_cast<std::size_t>(n);
  }
}

// Alternate screen on, cursor hidden / and back.
constexpr const char* kEnter = "\x1b[?1049h\x1b[?25l";
constexpr const char* kLeave = "\x1b[?25h\x1b[?1049l";

}  // namespace

Console::Console() : saved_(std::make_unique<Saved>()) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_->input) != 0) {
    throw std::runtime_error("needs a terminal on standard input and output");
  }
  termios raw = saved_->input;
  // No line editing, no echo; ISIG stays on so that Ctrl-C still reaches StopSignals.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  std::fflush(stdout);
  writeAll(kEnter);
}

Console::~Console() {
  writeAll(kLeave);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->input);
}

std::optional<char> Console::readKey(std::chrono::milliseconds timeout) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || (p.revents & POLLIN) == 0) return std::nullopt;
  char c = 0;
  if (::read(STDIN_FILENO, &c, 1) != 1) return std::nullopt;
  return c;
}

void Console::draw(const std::vector<std::string>& lines) {
  std::string text = "\x1b[H";
  for (const std::string& line : lines) text += line + "\x1b[K\r\n";
  text += "\x1b[J";
  writeAll(text);
}

}  // namespace cli
