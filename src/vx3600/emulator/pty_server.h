// Serves an Emulator on a pseudo-terminal so that any program, the SDK's own
// serial transport included, can open it like the instrument's port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "vx3600/emulator/emulator.h"

namespace halvik::vx3600::emu {

struct PtyOptions {
  // When set, a symbolic link at this path always names the current port,
  // also after the emulated instrument disappears and comes back.
  std::string linkPath;
  std::chrono::milliseconds tick{1};
  // Called from the serving thread with the new port path each time the port
  // is created again after a disconnect.
  std::function<void(const std::string&)> onNewPort;
  // Called from the serving thread with each run of bytes the port has just
  // accepted and the steady-clock time taken right before the write that took
  // them, so a tool can note when frames leave the instrument.
  std::function<void(std::span<const std::uint8_t>, std::chrono::steady_clock::time_point)> onSent;
};

// Opens the pseudo-terminal at construction (raw mode) and serves requests
// from a thread of its own until destroyed. The emulator's time follows the
// steady clock. A host may close and reopen the port at any time; while no
// host holds it open, whatever the instrument sends is discarded.
class PtyServer {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be opened.
  explicit PtyServer(std::shared_ptr<Emulator> emulator, PtyOptions options = {});
  ~PtyServer();

  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The slave device path, for example /dev/pts/5; empty while disconnected.
  std::string devicePath() const;
  bool hostAttached() const { return hostAttached_.load(); }

 private:
  void openPort();
  void closePort();
  void serve();
  void serveLoop();

  std::shared_ptr<Emulator> emulator_;
  PtyOptions options_;
  mutable std::mutex pathMutex_;
  std::string path_;
  int master_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hostAttached_{false};
  std::thread thread_;
};

}  // namespace halvik::vx3600::emu
