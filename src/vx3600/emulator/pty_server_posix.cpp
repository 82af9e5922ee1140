#include "vx3600/emulator/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace halvik::vx3600::emu {
namespace {

// Bytes taken from the emulator but not yet accepted by the pty; beyond this
// the emulator keeps them and its own overflow rule applies.
constexpr std::size_t kWriteBacklog = 65536;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// What a host left unread stays in the input buffer of the host's side of the terminal, which
// outlives its close: open that side for a moment and empty it.
void discardUnread(const std::string& hostPath) {
  const int fd = ::open(hostPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ::tcflush(fd, TCIOFLUSH);
  ::close(fd);
}

}  // namespace

PtyServer::PtyServer(std::shared_ptr<Emulator> emulator, PtyOptions options)
    : emulator_(std::move(emulator)), options_(std::move(options)) {
  if (!emulator_) throw std::invalid_argument("A pty server needs an emulator");
  if (options_.tick.count() <= 0) options_.tick = std::chrono::milliseconds(1);
  openPort();
  thread_ = std::thread([this] { serve(); });
}

PtyServer::~PtyServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  closePort();
}

std::string PtyServer::devicePath() const {
  std::lock_guard lock(pathMutex_);
  return path_;
}

void PtyServer::openPort() {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error(systemError("openpty"));
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  // The settings stay with the pty; the slave is left for the host to open.
  ::close(slave);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  master_ = master;
  {
    std::lock_guard lock(pathMutex_);
    path_ = name;
  }
  if (!options_.linkPath.empty()) {
    std::error_code ec;
    const std::filesystem::path link(options_.linkPath);
    const std::filesystem::path temp = link.string() + ".new";
    std::filesystem::remove(temp, ec);
    std::filesystem::create_symlink(name, temp, ec);
    if (!ec) std::filesystem::rename(temp, link, ec);
  }
}

void PtyServer::closePort() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  hostAttached_ = false;
  std::lock_guard lock(pathMutex_);
  path_.clear();
}

void PtyServer::serve() {
  try {
    serveLoop();
  } catch (const std::exception&) {
    // A failing load signal or log callback ends the service, not the process.
    closePort();
  }
}

void PtyServer::serveLoop() {
  const auto startedAt = std::chrono::steady_clock::now();
  const Microseconds emulatorStart = emulator_->now();
  const auto follow = [&] {
    emulator_->advanceTo(emulatorStart +
                         std::chrono::duration_cast<Microseconds>(std::chrono::steady_clock::now() - startedAt));
  };
  std::vector<std::uint8_t> backlog;
  std::vector<std::uint8_t> buffer(4096);
  while (!stop_) {
    if (!emulator_->connected()) {
      // The instrument left the bus: its port disappears with it.
      if (master_ >= 0) {
        closePort();
        backlog.clear();
      }
      follow();
      std::this_thread::sleep_for(options_.tick * 5);
      continue;
    }
    if (master_ < 0) {
      try {
        openPort();
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(options_.tick * 5);
        continue;
      }
      if (options_.onNewPort) options_.onNewPort(devicePath());
    }

    pollfd pfd{master_, static_cast<short>(POLLIN | (backlog.empty() ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(options_.tick.count()));
    follow();
    if (ready > 0 && (pfd.revents & POLLHUP) != 0) {
      // No host holds the port: what the instrument sends now goes nowhere.
      // Nothing sent to the last host may reach the next one, not even what it left unread.
      backlog.clear();
      emulator_->hostRead();
      ::tcflush(master_, TCIOFLUSH);
      if (hostAttached_) discardUnread(devicePath());
      hostAttached_ = false;
      std::this_thread::sleep_for(options_.tick * 5);
      continue;
    }
    hostAttached_ = true;
    if (ready > 0 && (pfd.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n > 0) emulator_->hostWrite(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (backlog.size() < kWriteBacklog) {
      const std::vector<std::uint8_t> more = emulator_->hostRead(kWriteBacklog - backlog.size());
      backlog.insert(backlog.end(), more.begin(), more.end());
    }
    while (!backlog.empty()) {
      const auto writing = std::chrono::steady_clock::now();
      const ssize_t n = ::write(master_, backlog.data(), backlog.size());
      if (n <= 0) break;
      if (options_.onSent) options_.onSent(std::span<const std::uint8_t>(backlog.data(), static_cast<std::size_t>(n)), writing);
      backlog.erase(backlog.begin(), backlog.begin() + n);
    }
  }
}

}  // namespace halvik::vx3600::emu
