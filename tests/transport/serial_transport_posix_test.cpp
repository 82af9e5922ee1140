#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vx3600/driver/serial_rules.h"
#include "vx3600/driver/transport.h"

namespace halvik::vx3600 {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Waits generous enough for a loaded machine; they bound the test, they do
// not measure it.
constexpr auto kPatience = std::chrono::seconds(10);

Bytes pattern(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131u + i / 251u) & 0xFFu);
  return bytes;
}

std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no std::runtime_error thrown";
  return {};
}

// A pseudo-terminal pair: the transport opens the device side by name, the
// test plays the instrument on the other side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&peer_, &device_, nullptr, nullptr, nullptr), 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(peer_, &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(peer_, TCSANOW, &tio), 0);
    const char* name = ::ttyname(device_);
    ASSERT_NE(name, nullptr);
    port_ = name;
  }

  void TearDown() override {
    closePeer();
    if (device_ >= 0) ::close(device_);
  }

  void closePeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  std::unique_ptr<Transport> open() { return openSerialDevice(SerialEndpoint{port_, "SER"}); }

  void peerWrite(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(peer_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "peer write failed, errno " << errno;
      done += static_cast<std::size_t>(n);
    }
  }

  Bytes peerRead(std::size_t count) const {
    Bytes got;
    const auto deadline = Clock::now() + kPatience;
    while (got.size() < count && Clock::now() < deadline) {
      pollfd pfd{peer_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(peer_, buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // Reads and drops whatever the device side sent until it falls quiet.
  void peerDrain() const {
    std::uint8_t buffer[4096];
    pollfd pfd{peer_, POLLIN, 0};
    while (::poll(&pfd, 1, 200) > 0 && ::read(peer_, buffer, sizeof buffer) > 0) {
    }
  }

  // Waits until bytes written by the peer are readable on the device side,
  // so that they are in the device's input queue before the port opens.
  void awaitDeviceInput() const {
    pollfd pfd{device_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  }

  // Collects reads until `count` bytes arrived, checking every read's size.
  static Bytes readUntil(Transport& transport, std::size_t count) {
    Bytes got;
    const auto deadline = Clock::now() + kPatience;
    while (got.size() < count && Clock::now() < deadline) {
      const Bytes chunk = transport.read();
      EXPECT_LE(chunk.size(), kSerialReadChunkBytes);
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
    return got;
  }

  // Reads fail with the hang-up's text, and so does a write.
  static void checkHangUpFailures(Transport& transport);

  int peer_ = -1;
  int device_ = -1;
  std::string port_;
};

TEST_F(PtyTest, OpensRaw115200EightNoneOneWithoutFlowControl) {
  const auto transport = open();
  termios tio{};
  ASSERT_EQ(::tcgetattr(device_, &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(PtyTest, OpeningDiscardsBytesReceivedBefore) {
  peerWrite(Bytes{0xEE, 0xEE, 0xEE});
  awaitDeviceInput();
  const auto transport = open();
  peerWrite(Bytes{0x01, 0x02});
  EXPECT_EQ(readUntil(*transport, 2), (Bytes{0x01, 0x02}));
}

TEST_F(PtyTest, ReadReturnsWhatHasArrivedWithoutWaitingForMore) {
  const auto transport = open();
  // Every byte value passes unchanged, including CR, LF, XON/XOFF and ^C.
  Bytes first(256);
  std::iota(first.begin(), first.end(), std::uint8_t{0});
  peerWrite(first);
  EXPECT_EQ(readUntil(*transport, first.size()), first);

  peerWrite(Bytes{0x7E, 0x31});
  EXPECT_EQ(readUntil(*transport, 2), (Bytes{0x7E, 0x31}));
}

TEST_F(PtyTest, ReadWithNothingArrivingReturnsEmptyAfterItsShortWait) {
  const auto transport = open();
  const auto start = Clock::now();
  const Bytes got = transport->read();
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(got.empty());
  // It waits for a first byte (no busy loop) but comes back on its own.
  EXPECT_GE(elapsed, std::chrono::milliseconds(15));
  EXPECT_LT(elapsed, kPatience);
}

TEST_F(PtyTest, ReadAfterBytesLetsTheStreamGatherFirst) {
  const auto transport = open();
  peerWrite(Bytes{0x01});
  awaitDeviceInput();
  const auto beforeFirst = Clock::now();
  ASSERT_EQ(transport->read(), Bytes{0x01});
  peerWrite(Bytes{0x02, 0x03});
  awaitDeviceInput();
  peerWrite(Bytes{0x04});
  // Both pieces wait, but the read does not look before the window after the first read ended.
  const Bytes gathered = readUntil(*transport, 3);
  EXPECT_GE(Clock::now() - beforeFirst, kSerialGatherWindow);
  EXPECT_EQ(gathered, (Bytes{0x02, 0x03, 0x04}));
  // With nothing more arriving, a paced read still ends empty after its wait for a first byte.
  const auto start = Clock::now();
  EXPECT_TRUE(transport->read().empty());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));
}

TEST_F(PtyTest, LargeInboundStreamArrivesInBoundedChunks) {
  const auto transport = open();
  const Bytes sent = pattern(100000);
  std::thread writer([&] { peerWrite(sent); });
  const Bytes got = readUntil(*transport, sent.size());
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST_F(PtyTest, LargeWriteSendsEveryByteAcrossPartialWrites) {
  const auto transport = open();
  // Several times the pseudo-terminal's buffer, so the transport must wait
  // for room between partial writes.
  const Bytes sent = pattern(128 * 1024);
  Bytes received;
  std::thread reader([&] { received = peerRead(sent.size()); });
  EXPECT_NO_THROW(transport->write(sent));
  reader.join();
  EXPECT_EQ(received, sent);
}

TEST_F(PtyTest, SmallWritesReachThePeerInOrder) {
  const auto transport = open();
  const Bytes block = pattern(16);
  transport->write(block);
  transport->write(Bytes{});
  transport->write(Bytes{0xAA});
  Bytes expected = block;
  expected.push_back(0xAA);
  EXPECT_EQ(peerRead(expected.size()), expected);
}

TEST_F(PtyTest, WriteFailsWhenThePeerStopsReading) {
  const auto transport = open();
  const Bytes huge = pattern(1024 * 1024);
  const std::string text = failureText([&] { transport->write(huge); });
  EXPECT_TRUE(text.starts_with(kSerialWriteFailed)) << text;
  EXPECT_NE(text.find("（系统错误 " + std::to_string(ETIMEDOUT) + "；"), std::string::npos) << text;
  // The transport stays usable once the peer drains its side.
  peerDrain();
  peerWrite(Bytes{0x42});
  EXPECT_EQ(readUntil(*transport, 1), Bytes{0x42});
}

TEST_F(PtyTest, SecondOpenOfTheSamePortIsRefusedAsInUse) {
  auto first = open();
  const std::string text = failureText([&] { (void)open(); });
  EXPECT_TRUE(text.starts_with(kSerialOpenFailed)) << text;
  EXPECT_NE(text.find("占用"), std::string::npos) << text;
  EXPECT_NE(text.find("系统错误 " + std::to_string(EWOULDBLOCK)), std::string::npos) << text;

  // Closing the first transport frees the port.
  first.reset();
  EXPECT_NO_THROW(first = open());
}

TEST_F(PtyTest, ReadAndWriteFailAfterThePeerHangsUp) {
  const auto transport = open();
  closePeer();
  checkHangUpFailures(*transport);
}

TEST_F(PtyTest, HangUpRightAfterBytesFailsThePacedReadToo) {
  const auto transport = open();
  peerWrite(Bytes{0x55});
  ASSERT_EQ(readUntil(*transport, 1), Bytes{0x55});
  closePeer();
  checkHangUpFailures(*transport);
}

void PtyTest::checkHangUpFailures(Transport& transport) {
  const std::string readText = failureText([&] {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) (void)transport.read();
  });
  EXPECT_TRUE(readText.starts_with(kSerialReadFailed)) << readText;
  EXPECT_NE(readText.find("系统错误 " + std::to_string(EIO)), std::string::npos) << readText;
  EXPECT_NE(readText.find("占用"), std::string::npos) << readText;

  const std::string writeText = failureText([&] { transport.write(Bytes{1, 2, 3}); });
  EXPECT_TRUE(writeText.starts_with(kSerialWriteFailed)) << writeText;
}

TEST(SerialOpenFailureTest, MissingOrUnsuitablePortsGiveTheStepsText) {
  struct Case {
    std::string port;
    std::string_view text;
    int error;
  };
  const std::vector<Case> cases = {
      {"/dev/halvik-vx3600-absent-port", kSerialOpenFailed, ENOENT},
      {"halvik-vx3600-absent-port", kSerialOpenFailed, ENOENT},  // taken under /dev/
      {"/dev/null", kSerialReadConfigFailed, ENOTTY},
  };
  for (const auto& c : cases) {
    const std::string text = failureText([&] { (void)openSerialDevice(SerialEndpoint{c.port, ""}); });
    EXPECT_EQ(text, std::string(posixSerialError(c.text, c.error).what())) << c.port;
  }
}

}  // namespace
}  // namespace halvik::vx3600
