/*
 * Adds two testing aids to the emulator. SendLog decodes the bytes of each port write and keeps
 * one in-memory record per sample frame, then writes them all as CSV in one call. ControlInput
 * switches standard input to non-blocking. Its poll, called repeatedly with the elapsed run time,
 * reads whatever lines have arrived. A line may answer "stats" or become faults scheduled relative
 * to that moment. takeInstrumentationOptions removes this file's two options from the argument
 * list, leaving the rest for other parsing.
 */
#include "instrumentation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "vx3600/protocol/samples.h"

namespace halvik::vx3600::emu {
namespace {

constexpr std::string_view kUsage =
    R"(Measuring:    --send-log FILE  (CSV of every sample frame sent: first_index,count,first_code,
              monotonic_ns; written when the program ends)
              --control  (read --fault specifications from standard input, one per line,
              @SECONDS counted from the line; "stats" prints the frame counters)
)";

// Enough for 25 minutes of frames at the highest rate before the vector has to grow.
constexpr std::size_t kReservedRecords = 4u << 20;

}  // namespace

std::string_view instrumentationUsage() { return kUsage; }

// The remaining arguments keep their order. A repeated --send-log keeps the last path, and one
// with no value after it throws.
InstrumentationOptions takeInstrumentationOptions(std::vector<std::string>& args) {
  InstrumentationOptions out;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--send-log") {
      if (i + 1 >= args.size()) throw std::invalid_argument("--send-log: needs a value");
      out.sendLogPath = args[++i];
    } else if (args[i] == "--control") {
      out.control = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  args = std::move(rest);
  return out;
}

SendLog::SendLog() { records_.reserve(kReservedRecords); }

// Every frame completed by this write gets the same timestamp, the write time the caller passed
// in. The decoder keeps a partial frame between calls.
void SendLog::onSent(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point writing) {
  // The steady clock of GCC's library on Linux is CLOCK_MONOTONIC in nanoseconds.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(writing.time_since_epoch()).count();
  std::vector<Frame> frames;
  try {
    frames = decoder_.feed(bytes);
  } catch (const std::exception&) {
    // Lost alignment (the port was reopened mid-frame): the decoder starts afresh.
    decoder_.pending.clear();
    return;
  }
  for (const Frame& frame : frames) {
    // Only the two sample-frame kinds are logged. auxWord is stored as the first sample index, and
    // the first code is taken from codes[0].
    if (frame.bytes.empty() || (frame.bytes[0] != kKindSamples && frame.bytes[0] != kKindElectricalSamples)) continue;
    const SampleFrame samples = decodeSamples(frame);
    records_.push_back(Record{samples.auxWord, samples.count, samples.codes[0], now});
  }
}

// Truncates the file and writes a header plus one row per record. The flush result catches write
// errors that the stream only reports at the end.
void SendLog::write(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("--send-log: cannot write " + path);
  out << "first_index,count,first_code,monotonic_ns\n";
  for (const Record& r : records_) {
    out << r.firstIndex << ',' << r.count << ',' << r.firstCode << ',' << r.monotonicNs << '\n';
  }
  if (!out.flush()) throw std::runtime_error("--send-log: cannot write " + path);
}

// O_NONBLOCK is added to the existing stdin flags, so read() in poll returns instead of waiting
// when no input is ready.
ControlInput::ControlInput() { ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK); }

// Reads until read() would block or fails (n < 0) or reaches end of file (n == 0). After end of
// file it never reads again. Only complete lines are handled; an unfinished tail waits in partial_
// for the next call. A trailing '\r' is dropped, and empty lines are skipped.
std::vector<ScheduledFault> ControlInput::poll(double elapsed, const Emulator& emulator) {
  std::vector<ScheduledFault> due;
  char buffer[512];
  while (!closed_) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) closed_ = true;
    if (n <= 0) break;
    partial_.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t end = 0;
  while ((end = partial_.find('\n')) != std::string::npos) {
    std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line == "stats") {
      const EmulatorSnapshot s = emulator.snapshot();
      std::printf("stats: frames-sent %llu frames-lost %llu samples-taken %llu\n",
                  static_cast<unsigned long long>(s.framesSent), static_cast<unsigned long long>(s.framesLost),
                  static_cast<unsigned long long>(s.samplesTaken));
      std::fflush(stdout);
      continue;
    }
    try {
      for (ScheduledFault& f : parseFault(line)) {
        // The fault and any follow-up are both shifted by elapsed, so "@2" means two seconds after
        // the line was read.
        f.atSeconds += elapsed;
        due.push_back(std::move(f));
      }
    } catch (const std::exception& e) {
      // A line that does not parse is reported and dropped, and the remaining lines are still
      // handled.
      std::fprintf(stderr, "vx3600-emu: control: %s\n", e.what());
    }
  }
  return due;
}

}  // namespace halvik::vx3600::emu
