#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>

#include "vx3600/driver/read_pacing.h"
#include "vx3600/driver/serial_rules.h"
#include "vx3600/driver/transport.h"

namespace halvik::vx3600 {
namespace {

using Clock = ReadPacing::Clock;

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803 and later); older headers lack the name.
constexpr DWORD kHighResolutionTimer = 0x00000002;

// Waits for a moment of the steady clock on a high-resolution waitable timer: Sleep() rounds a
// pause of a millisecond or two up to the system tick, often 15.6 ms. Where no such timer can be
// made, or it does not hold the gathering window in a few trial waits (wine's timers take several
// milliseconds), the transport reads without pacing.
class PacingTimer {
 public:
  PacingTimer() : handle_(::CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)) {
    if (handle_ == nullptr) return;
    std::array<Clock::duration, 3> trials{};
    for (Clock::duration& trial : trials) {
      const auto started = Clock::now();
      waitUntil(started + kWindow);
      trial = Clock::now() - started;
    }
    keepsWindow_ = timerKeepsWindow(trials, kWindow);
  }
  ~PacingTimer() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  PacingTimer(const PacingTimer&) = delete;
  PacingTimer& operator=(const PacingTimer&) = delete;

  bool keepsWindow() const { return keepsWindow_; }

  void waitUntil(Clock::time_point until) const {
    const auto left = std::chrono::ceil<std::chrono::duration<long long, std::ratio<1, 10000000>>>(until - Clock::now());
    if (left.count() <= 0) return;
    LARGE_INTEGER due{};
    due.QuadPart = -left.count();  // negative: relative, in 100 ns units
    if (::SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) ::WaitForSingleObject(handle_, INFINITE);
  }

 private:
  static constexpr Clock::duration kWindow = kSerialGatherWindow;

  HANDLE handle_;
  bool keepsWindow_ = false;
};

// Synchronous I/O on an exclusively opened COM port. The time-outs set at
// open make ReadFile return what has arrived within 20 ms and bound WriteFile
// to 500 ms.
class SerialTransport final : public Transport {
 public:
  SerialTransport() = default;
  ~SerialTransport() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }

  // Opens and configures the port. On failure the caller destroys the object,
  // which closes the handle; the error number is read before that.
  void open(const std::string& path);

  void write(std::span<const std::uint8_t> bytes) override {
    pacing_.wrote();  // the answer to these bytes is read as soon as it arrives
    if (bytes.empty()) return;
    if (bytes.size() > std::numeric_limits<DWORD>::max()) throw serialError(kSerialWriteFailed, ERROR_INVALID_PARAMETER);
    const auto count = static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle_, bytes.data(), count, &written, nullptr)) {
      throw serialError(kSerialWriteFailed, ::GetLastError());
    }
    // A short write is the write time-out; WriteFile itself reports success
    // then, so the last-error value would be stale.
    if (written != count) throw serialError(kSerialWriteFailed, ERROR_TIMEOUT);
  }

  // The reads go through one buffer kept for the transport's life: a stream arrives in many
  // small reads. A read right after one that returned bytes lets the stream gather first.
  std::vector<std::uint8_t> read() override {
    if (const auto until = pacing_.gatherUntil(Clock::now())) timer_.waitUntil(*until);
    DWORD got = 0;
    if (!::ReadFile(handle_, chunk_.get(), static_cast<DWORD>(kSerialReadChunkBytes), &got, nullptr)) {
      throw serialError(kSerialReadFailed, ::GetLastError());
    }
    pacing_.returned(got, got == kSerialReadChunkBytes, Clock::now());
    return std::vector<std::uint8_t>(chunk_.get(), chunk_.get() + got);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<std::uint8_t[]> chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSerialReadChunkBytes);
  PacingTimer timer_;
  ReadPacing pacing_{timer_.keepsWindow() ? std::chrono::duration_cast<Clock::duration>(kSerialGatherWindow)
                                          : Clock::duration::zero()};
};

void SerialTransport::open(const std::string& path) {
  handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) throw serialError(kSerialOpenFailed, ::GetLastError());

  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (!::GetCommState(handle_, &dcb)) throw serialError(kSerialReadConfigFailed, ::GetLastError());

  dcb.BaudRate = kSerialBaudRate;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(kSerialReadTimeoutMs);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(kSerialWriteTimeoutMs);

  if (!::SetCommState(handle_, &dcb) || !::SetCommTimeouts(handle_, &timeouts) ||
      !::SetupComm(handle_, kSerialInputQueueBytes, kSerialOutputQueueBytes) ||
      !::PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
    throw serialError(kSerialConfigureFailed, ::GetLastError());
  }
}

}  // namespace

std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint& endpoint) {
  auto transport = std::make_unique<SerialTransport>();
  transport->open(windowsDevicePath(endpoint.port));
  return transport;
}

}  // namespace halvik::vx3600
