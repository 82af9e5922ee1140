// Options of vx3600-emu for measuring and driving a host over time: a log of when each sample
// frame left the port (--send-log), and fault specifications read from standard input while the
// program runs (--control).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.h"
#include "vx3600/protocol/frame.h"

namespace halvik::vx3600::emu {

struct InstrumentationOptions {
  std::optional<std::string> sendLogPath;
  bool control = false;
};

// Takes the instrumentation options out of `args` and leaves the rest for parseToolOptions.
// Throws std::invalid_argument like parseToolOptions.
InstrumentationOptions takeInstrumentationOptions(std::vector<std::string>& args);

std::string_view instrumentationUsage();

// Cuts the bytes the port accepted into frames and notes, for each sample frame, its first sample
// index, sample count and first code with the CLOCK_MONOTONIC time of the write that carried its
// last byte (taken just before that write, so never after the host could have read it).
// Records stay in memory until written, so that logging never holds up the serving thread.
class SendLog {
 public:
  SendLog();
  void onSent(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point writing);
  // CSV: first_index,count,first_code,monotonic_ns. Throws std::runtime_error when it cannot write.
  void write(const std::string& path) const;

 private:
  struct Record {
    std::uint32_t firstIndex;
    std::uint32_t count;
    std::int32_t firstCode;
    std::int64_t monotonicNs;
  };
  FrameDecoder decoder_;
  std::vector<Record> records_;
};

// Reads fault specifications (as for --fault, with @SECONDS counted from the line's arrival) and
// the word "stats" from standard input without blocking. Lines that do not parse are reported
// on stderr and skipped.
class ControlInput {
 public:
  ControlInput();
  // Faults whose lines arrived since the last call; `elapsed` is the program's time in seconds.
  std::vector<ScheduledFault> poll(double elapsed, const Emulator& emulator);

 private:
  std::string partial_;
  bool closed_ = false;
};

}  // namespace halvik::vx3600::emu
