// The vx3600-emu program run as a child process for end-to-end tests: started with the given
// options, its port read from its first output line, fault lines written to its standard
// input, and always stopped (terminated, then killed if it lingers, and reaped) when the
// object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Generous bound for anything the emulator program is waited for; never a speed requirement.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// Path of the built vx3600-emu program, or empty when this build has none.
std::string emulatorProgram();

class EmulatorProcess {
 public:
  // Starts the program with `args` (and --control, so faults can be sent at any moment), then
  // waits up to kPatience for the port path it prints first. Throws std::runtime_error when
  // the program cannot be started or prints no port.
  explicit EmulatorProcess(std::vector<std::string> args);
  ~EmulatorProcess();

  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  const std::string& port() const { return port_; }

  // Sends one fault description (as for --fault) and waits for the program to confirm that
  // it applied it. False when no confirmation came within kPatience.
  bool fault(const std::string& faultText);

  // Next output line that satisfies `wanted`, waiting at most `patience` in all; lines that
  // do not are skipped.
  std::optional<std::string> waitForLine(const std::function<bool(std::string_view)>& wanted,
                                         std::chrono::milliseconds patience = kPatience);

  // Sends SIGTERM and reaps the process; SIGKILL after a bounded wait. Idempotent.
  void stop() noexcept;

 private:
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int input_ = -1;   // our end of its standard input (a socket, so a dead reader raises no SIGPIPE)
  int output_ = -1;  // our end of its standard output
  std::string buffered_;
  std::string port_;
};

}  // namespace e2e
