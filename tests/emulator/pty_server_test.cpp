// The emulator on a pseudo-terminal, reached like a serial port.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vx3600/emulator/pty_server.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/opcodes.h"

namespace halvik::vx3600::emu {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for every wait in these tests, so a stalled server fails the test instead of hanging
// it.
constexpr auto kPatience = std::chrono::seconds(10);

// The host end of the pseudo-terminal, opened non-blocking. It keeps one decoder across reads, so
// a frame split between two reads is still put together.
class Port {
 public:
  // O_NOCTTY keeps the terminal from becoming the process's controlling terminal. cfmakeraw stops
  // the line discipline from changing or buffering bytes.
  explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ >= 0) {
      termios tio{};
      ::tcgetattr(fd_, &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

  void request(std::uint8_t opcode, std::uint16_t sequence, std::uint32_t p1 = 0) {
    const RequestBlock block = command(opcode, sequence, p1);
    ASSERT_EQ(::write(fd_, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }

  // Frames until `count` arrived, the port failed, or the patience ran out.
  std::vector<Frame> frames(std::size_t count) {
    std::vector<Frame> out;
    const auto deadline = Clock::now() + kPatience;
    std::uint8_t buffer[4096];
    while (out.size() < count && Clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      for (Frame& f : decoder_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
        out.push_back(std::move(f));
      }
    }
    return out;
  }

  // Set once a read returns end of file or an error other than EAGAIN, as happens after the
  // emulator disconnects.
  bool failed = false;

 private:
  int fd_;
  FrameDecoder decoder_;
};

// Polls every 5 ms until the patience runs out, then checks once more, so a condition met at the
// deadline still counts.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

TEST(PtyServer, AnswersRequestsAndSurvivesTheHostReopening) {
  auto emulator = std::make_shared<Emulator>();
  PtyServer server(emulator);
  const std::string path = server.devicePath();
  ASSERT_FALSE(path.empty());
  // Each round opens the same device path anew, which tests that the server outlives the host
  // closing it.
  for (std::uint16_t round = 1; round <= 3; ++round) {
    Port port(path);
    ASSERT_TRUE(port.open()) << path;
    port.request(kOpReadVersion, round);
    // From round 2 on sample frames are interleaved: round 1 left the instrument streaming.
    std::optional<Version> version;
    // Reads one frame at a time and skips sample frames, up to 100 reads, until the version reply
    // arrives.
    for (int reads = 0; reads < 100 && !version && !port.failed; ++reads) {
      for (const Frame& f : port.frames(1)) {
        if (f.bytes[0] == kKindVersion) version = decodeVersion(f);
      }
    }
    ASSERT_TRUE(version.has_value()) << "round " << round;
    EXPECT_EQ(version->vendor, "HALVIK");
    if (round == 1) port.request(kOpStartAcquisition, 10);
  }
}

TEST(PtyServer, ANewHostStartsOnAFrameBoundary) {
  auto emulator = std::make_shared<Emulator>();
  PtyServer server(emulator);
  {
    Port port(server.devicePath());
    port.request(kOpSetSampleRate, 1, 38400000);
    port.request(kOpStartAcquisition, 2);
    // The host closes the port while frames are still streaming and unread.
    ASSERT_GE(port.frames(50).size(), 50u);
  }  // closed without reading the rest
  // Waits until the server has seen the host leave before the next host opens the port.
  ASSERT_TRUE(eventually([&] { return !server.hostAttached(); }));
  Port port(server.devicePath());
  const auto frames = port.frames(100);  // throws on misalignment
  EXPECT_GE(frames.size(), 100u);
}

TEST(PtyServer, WhatAHostLeftUnreadNeverReachesTheNextHost) {
  auto emulator = std::make_shared<Emulator>();
  std::atomic<std::size_t> sent{0};
  PtyOptions options;
  options.onSent = [&](std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point) {
    sent += bytes.size();
  };
  PtyServer server(emulator, options);
  {
    Port port(server.devicePath());
    port.request(kOpReadStatus, 1);
    // The 32-byte status reply is in the port, unread, when the host closes it.
    ASSERT_TRUE(eventually([&] { return sent.load() >= 32; }));
  }
  ASSERT_TRUE(eventually([&] { return !server.hostAttached(); }));
  Port port(server.devicePath());
  port.request(kOpReadVersion, 1);
  const auto frames = port.frames(1);
  ASSERT_EQ(frames.size(), 1u);
  // The first frame the new host sees answers its own request, not the old status reply.
  EXPECT_EQ(frames[0].bytes[0], kKindVersion);
}

TEST(PtyServer, DisappearsAndComesBackUnderItsLink) {
  // The process id keeps the link name apart from other test processes.
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("vx3600-emu-test-" + std::to_string(::getpid()));
  auto emulator = std::make_shared<Emulator>();
  std::mutex mutex;
  std::vector<std::string> announced;
  PtyOptions options;
  options.linkPath = link.string();
  options.onNewPort = [&](const std::string& path) {
    std::lock_guard lock(mutex);
    announced.push_back(path);
  };
  PtyServer server(emulator, options);
  const std::string first = server.devicePath();
  // The link points to the current device path.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), first);

  Port port(first);
  port.request(kOpReadStatus, 1);
  ASSERT_EQ(port.frames(1).size(), 1u);
  // After a disconnect the server drops the port, and its device path becomes empty.
  emulator->disconnect();
  ASSERT_TRUE(eventually([&] { return server.devicePath().empty(); }));
  port.frames(1);
  EXPECT_TRUE(port.failed);  // the host's reads fail once the port is gone

  emulator->reconnect();
  ASSERT_TRUE(eventually([&] { return !server.devicePath().empty(); }));
  {
    std::lock_guard lock(mutex);
    // Only the port created after the reconnect is announced, not the one that existed at
    // construction.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], server.devicePath());
  }
  // Opened through the link, which must now lead to the new port.
  Port again(link.string());
  ASSERT_TRUE(again.open());
  again.request(kOpReadStatus, 2);
  EXPECT_EQ(again.frames(1).size(), 1u);
  std::filesystem::remove(link);
}

}  // namespace
}  // namespace halvik::vx3600::emu
