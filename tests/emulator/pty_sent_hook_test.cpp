// The pty server's report of the bytes it has sent, which the vx3600-emu --send-log relies on to
// time frames leaving the instrument.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "vx3600/emulator/pty_server.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/opcodes.h"

namespace halvik::vx3600::emu {
namespace {

TEST(PtyServerSentBytes, ReportsExactlyWhatTheHostReadsTimedBeforeItCouldRead) {
  using SteadyClock = std::chrono::steady_clock;
  struct Run {
    std::size_t end;  // offset just past the run in the stream
    SteadyClock::time_point writing;
  };
  std::mutex mutex;
  std::vector<std::uint8_t> reported;
  std::vector<Run> runs;
  PtyOptions options;
  options.onSent = [&](std::span<const std::uint8_t> bytes, SteadyClock::time_point writing) {
    std::lock_guard lock(mutex);
    reported.insert(reported.end(), bytes.begin(), bytes.end());
    runs.push_back(Run{reported.size(), writing});
  };
  auto emulator = std::make_shared<Emulator>();
  auto server = std::make_unique<PtyServer>(emulator, options);

  const int fd = ::open(server->devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  for (const RequestBlock& block : {command(kOpSetSampleRate, 1, 38400000), command(kOpStartAcquisition, 2)}) {
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }

  // Acknowledgements, then at least 200 sample frames (a few hundred milliseconds). Each read is
  // noted with the time it returned.
  std::vector<std::uint8_t> received;
  std::vector<std::pair<std::size_t, SteadyClock::time_point>> reads;  // end offset, time
  const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  std::uint8_t buffer[4096];
  while (received.size() < 2 * kAckLength + 200 * kSampleFrameLength && SteadyClock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    const auto now = SteadyClock::now();
    received.insert(received.end(), buffer, buffer + n);
    reads.emplace_back(received.size(), now);
  }
  ::close(fd);
  server.reset();  // no more reports from here on

  ASSERT_GE(received.size(), 2 * kAckLength + 200 * kSampleFrameLength);
  ASSERT_GE(reported.size(), received.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), reported.begin()))
      << "the reported bytes differ from what the host read";
  // The last byte of every read was handed to a write that began before the read returned.
  for (const auto& [end, readAt] : reads) {
    const auto run = std::lower_bound(runs.begin(), runs.end(), end,
                                      [](const Run& r, std::size_t offset) { return r.end < offset; });
    ASSERT_NE(run, runs.end());
    EXPECT_LE(run->writing, readAt) << "bytes up to " << end << " were read before their write began";
  }
}

}  // namespace
}  // namespace halvik::vx3600::emu
