// vx3600-emu: serves an emulated VX3600 on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "instrumentation.h"
#include "options.h"
#include "vx3600/emulator/pty_server.h"

namespace {

// Set only by onSignal and read by the serving loop before each 5 ms pause; a volatile
// sig_atomic_t is the type a signal handler may write.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace halvik::vx3600::emu;
  std::vector<std::string> args(argv + 1, argv + argc);
  ToolOptions options;
  InstrumentationOptions instrumentation;
  try {
    // The instrumentation options are taken out first, because parseToolOptions refuses any word
    // it has no row for as an unknown option.
    instrumentation = takeInstrumentationOptions(args);
    options = parseToolOptions(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx3600-emu: %s\n", e.what());
    // Bad options exit with status 2; failures once serving has begun exit with 1.
    return 2;
  }
  if (options.help) {
    std::fputs(toolUsage().data(), stdout);
    std::fputs(instrumentationUsage().data(), stdout);
    return 0;
  }
  if (options.version) {
    const FirmwareVersion& firmware = options.config.firmware;
    std::printf("SDK version: %s\nEmulated firmware: %u.%u.%u (--firmware chooses another)\n", HALVIK_SDK_VERSION_TEXT,
                static_cast<unsigned>(firmware.major), static_cast<unsigned>(firmware.minor),
                static_cast<unsigned>(firmware.patch));
    return 0;
  }
  if (options.verbose) {
    options.config.log = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, writing to a port whose peer has gone fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared outside the try block so that it outlives the server, whose callback holds a
  // reference to it, and can still be written after the server is destroyed.
  SendLog sendLog;
  try {
    auto emulator = std::make_shared<Emulator>(options.config);
    std::optional<ControlInput> control;
    if (instrumentation.control) control.emplace();
    PtyOptions ptyOptions;
    if (instrumentation.sendLogPath) {
      ptyOptions.onSent = [&sendLog](std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point at) {
        sendLog.onSent(bytes, at);
      };
    }
    ptyOptions.linkPath = options.linkPath;
    ptyOptions.onNewPort = [](const std::string& path) {
      std::printf("port: %s\n", path.c_str());
      std::fflush(stdout);
    };
    PtyServer server(emulator, ptyOptions);
    std::printf("%s\n", server.devicePath().c_str());
    std::fflush(stdout);

    // Kept parallel to options.faults: each fault read from standard input gets a false entry too,
    // so one index names the same fault in both.
    std::vector<bool> applied(options.faults.size(), false);
    const auto startedAt = std::chrono::steady_clock::now();
    while (gStop == 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
      if (options.seconds && elapsed >= *options.seconds) break;
      if (control) {
        for (ScheduledFault& f : control->poll(elapsed, *emulator)) {
          options.faults.push_back(std::move(f));
          applied.push_back(false);
        }
      }
      for (std::size_t i = 0; i < options.faults.size(); ++i) {
        // A fault is applied once, on the first pass whose elapsed time reaches atSeconds; with
        // the 5 ms pause a fault at 1.5 s lands shortly after 1.5 s.
        if (applied[i] || elapsed < options.faults[i].atSeconds) continue;
        applied[i] = true;
        options.faults[i].apply(*emulator);
        if (options.verbose) std::fprintf(stderr, "fault: %s\n", options.faults[i].text.c_str());
        if (control) {
          // Only under --control is each applied fault echoed on stdout, for the program feeding
          // standard input.
          std::printf("applied: %s\n", options.faults[i].text.c_str());
          std::fflush(stdout);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx3600-emu: %s\n", e.what());
    return 1;
  }
  // The server is gone, so the log is no longer written to.
  try {
    if (instrumentation.sendLogPath) sendLog.write(*instrumentation.sendLogPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx3600-emu: %s\n", e.what());
    return 1;
  }
  return 0;
}
