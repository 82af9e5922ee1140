/*
 * Runs the Windows console one key at a time without echo, on the alternate screen with the cursor
 * hidden, and restores both when the Console is destroyed. Saved holds the standard handles and
 * the modes the constructor found; the destructor writes the leave sequence and puts those exact
 * modes back. readKey waits on the input handle until a deadline and returns the first key-down
 * character, skipping other records, and draw repaints from the top-left corner.
 */
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "console.h"

namespace cli {

struct Console::Saved {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD inputMode = 0;
  DWORD outputMode = 0;
};

namespace {

// written is not checked, so a short or failed write is neither retried nor reported.
void writeAll(HANDLE output, const std::string& text) {
  DWORD written = 0;
  WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

constexpr const char* kEnter = "\x1b[?1049h\x1b[?25l";
constexpr const char* kLeave = "\x1b[?25h\x1b[?1049l";

}  // namespace

Console::Console() : saved_(std::make_unique<Saved>()) {
  saved_->input = GetStdHandle(STD_INPUT_HANDLE);
  saved_->output = GetStdHandle(STD_OUTPUT_HANDLE);
  // GetConsoleMode fails when either handle is not a console, such as a pipe or a file, and the
  // constructor then throws.
  if (!GetConsoleMode(saved_->input, &saved_->inputMode) || !GetConsoleMode(saved_->output, &saved_->outputMode)) {
    throw std::runtime_error("needs a console on standard input and output");
  }
  // Keys one by one without echo; Ctrl-C stays a console event (ENABLE_PROCESSED_INPUT).
  SetConsoleMode(saved_->input, (saved_->inputMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                                    ENABLE_PROCESSED_INPUT);
  // The same escape sequences as on other terminals (Windows 10 and later).
  SetConsoleMode(saved_->output, saved_->outputMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  std::fflush(stdout);
  writeAll(saved_->output, kEnter);
}

Console::~Console() {
  writeAll(saved_->output, kLeave);
  SetConsoleMode(saved_->output, saved_->outputMode);
  SetConsoleMode(saved_->input, saved_->inputMode);
}

std::optional<char> Console::readKey(std::chrono::milliseconds timeout) {
  // One deadline for the whole call: a timeout of 0 gives a single wait of 0.
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    // The remaining time is worked out again on each pass, so skipped records cannot stretch the
    // call past the timeout.
    const DWORD wait = now >= until ? 0 : static_cast<DWORD>(until - now);
    if (WaitForSingleObject(saved_->input, wait) != WAIT_OBJECT_0) return std::nullopt;
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!ReadConsoleInputA(saved_->input, &record, 1, &read) || read == 0) return std::nullopt;
    // Mouse, focus and key-up records are skipped.
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.AsciiChar != 0) {
      return record.Event.KeyEvent.uChar.AsciiChar;
    }
  }
}

void Console::draw(const std::vector<std::string>& lines) {
  // Cursor home, each line cleared to its end, then everything below erased, so a shorter frame
  // leaves nothing of the one before.
  std::string text = "\x1b[H";
  for (const std::string& line : lines) text += line + "\x1b[K\r\n";
  text += "\x1b[J";
  writeAll(saved_->output, text);
}

}  // namespace cli
