#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>
#include <memory>

#include "vx3600/driver/serial_rules.h"
#include "vx3600/driver/transport.h"

namespace halvik::vx3600 {
namespace {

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
  // small reads.
  std::vector<std::uint8_t> read() override {
    DWORD got = 0;
    if (!::ReadFile(handle_, chunk_.get(), static_cast<DWORD>(kSerialReadChunkBytes), &got, nullptr)) {
      throw serialError(kSerialReadFailed, ::GetLastError());
    }
    return std::vector<std::uint8_t>(chunk_.get(), chunk_.get() + got);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<std::uint8_t[]> chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSerialReadChunkBytes);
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
