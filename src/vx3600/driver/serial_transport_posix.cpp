#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "vx3600/driver/read_pacing.h"
#include "vx3600/driver/serial_rules.h"
#include "vx3600/driver/transport.h"

namespace halvik::vx3600 {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// GCC's steady clock on Linux is CLOCK_MONOTONIC.
void sleepUntil(Clock::time_point until) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Owns the descriptor until the transport takes it, so every failed step of
// opening closes the port.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

template <typename Call>
int retryOnInterrupt(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

class PosixSerialTransport final : public Transport {
 public:
  explicit PosixSerialTransport(int fd)
      : fd_(fd),
        chunk_(std::make_unique_for_overwrite<std::uint8_t[]>(kSerialReadChunkBytes)),
        pacing_(kSerialGatherWindow) {}
  ~PosixSerialTransport() override { ::close(fd_); }

  void write(std::span<const std::uint8_t> bytes) override {
    pacing_.wrote();  // the answer to these bytes is read as soon as it arrives
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSerialWriteTimeoutMs);
    while (!bytes.empty()) {
      const ssize_t sent = ::write(fd_, bytes.data(), bytes.size());
      if (sent > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw posixSerialError(kSerialWriteFailed, errno);
      waitWritable(deadline);
    }
  }

  std::vector<std::uint8_t> read() override {
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(kSerialReadTimeoutMs);
    // Right after a read that returned bytes, the stream gathers first; the wait for a first
    // byte keeps its bound all the same.
    if (const auto until = pacing_.gatherUntil(started)) {
      sleepUntil(std::min(*until, deadline));
      // A flowing stream has had its window: take what is there without asking poll() first, as
      // system calls are dear on virtual machines. Nothing there (the raw line answers 0 then)
      // or a failure goes the usual way.
      if (const ssize_t got = ::read(fd_, chunk_.get(), kSerialReadChunkBytes); got > 0) return taken(got);
    }
    pollfd pfd{fd_, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&pfd, 1, remainingMs(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw posixSerialError(kSerialReadFailed, errno);
      }
      if (ready == 0) {
        pacing_.returned(0, false, Clock::now());
        return {};
      }
      if ((pfd.revents & POLLNVAL) != 0) throw posixSerialError(kSerialReadFailed, EBADF);
      // Data still waiting is delivered before a hang-up is reported. The reads go through
      // one buffer kept for the transport's life: a stream arrives in many small reads.
      const ssize_t got = ::read(fd_, chunk_.get(), kSerialReadChunkBytes);
      if (got > 0) return taken(got);
      if (got == 0) throw posixSerialError(kSerialReadFailed, EIO);  // end of file: the device is gone
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if ((pfd.revents & (POLLHUP | POLLERR)) != 0) throw posixSerialError(kSerialReadFailed, EIO);
        continue;
      }
      throw posixSerialError(kSerialReadFailed, errno);
    }
  }

 private:
  std::vector<std::uint8_t> taken(ssize_t got) {
    const auto n = static_cast<std::size_t>(got);
    pacing_.returned(n, n == kSerialReadChunkBytes, Clock::now());
    return std::vector<std::uint8_t>(chunk_.get(), chunk_.get() + n);
  }

  void waitWritable(Clock::time_point deadline) {
    for (;;) {
      const int timeout = remainingMs(deadline);
      if (timeout == 0) throw posixSerialError(kSerialWriteFailed, ETIMEDOUT);
      pollfd pfd{fd_, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw posixSerialError(kSerialWriteFailed, errno);
      }
      if (ready == 0) throw posixSerialError(kSerialWriteFailed, ETIMEDOUT);
      if ((pfd.revents & POLLNVAL) != 0) throw posixSerialError(kSerialWriteFailed, EBADF);
      if ((pfd.revents & (POLLHUP | POLLERR)) != 0) throw posixSerialError(kSerialWriteFailed, EIO);
      return;
    }
  }

  int fd_;
  std::unique_ptr<std::uint8_t[]> chunk_;
  ReadPacing pacing_;
};

void configureLine(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) throw posixSerialError(kSerialReadConfigFailed, errno);

  // Refuse later opens by other programs, as Windows does for a COM port.
  if (::ioctl(fd, TIOCEXCL) != 0) throw posixSerialError(kSerialConfigureFailed, errno);

  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) {
    throw posixSerialError(kSerialConfigureFailed, errno);
  }
  if (retryOnInterrupt([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) != 0) {
    throw posixSerialError(kSerialConfigureFailed, errno);
  }

  // Hold DTR and RTS on. Ports without modem lines (pseudo-terminals) do not
  // support the request; that is no reason to refuse them.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    throw posixSerialError(kSerialConfigureFailed, errno);
  }

  if (::tcflush(fd, TCIOFLUSH) != 0) throw posixSerialError(kSerialConfigureFailed, errno);
}

}  // namespace

std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint& endpoint) {
  const std::string path = posixDevicePath(endpoint.port);
  // Non-blocking: the open must not wait for carrier, and reads and writes
  // wait in poll() with their own time-outs.
  FileDescriptor fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }));
  if (fd.get() < 0) throw posixSerialError(kSerialOpenFailed, errno);  // EBUSY: another program set TIOCEXCL

  // TIOCEXCL does not stop privileged processes; the lock does, among
  // cooperating programs. A held lock means the port is in use.
  if (retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    throw posixSerialError(kSerialOpenFailed, errno);
  }

  configureLine(fd.get());
  auto transport = std::make_unique<PosixSerialTransport>(fd.get());
  fd.release();
  return transport;
}

}  // namespace halvik::vx3600
