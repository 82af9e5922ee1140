#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvik::vx3600 {

// One attached instrument's serial port, as discovery found it.
struct SerialEndpoint {
  std::string port;       // COM7 on Windows, /dev/ttyACM0 on Linux
  std::string usbSerial;  // the USB serial-number string; may be empty
};

// A byte channel to one instrument. The driver owns it and calls it from one
// thread at a time; implementations need no locking of their own.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends every byte or throws std::runtime_error.
  virtual void write(std::span<const std::uint8_t> bytes) = 0;

  // Returns what has arrived: at once if bytes are waiting, otherwise after a
  // short wait for the first byte (20 ms on serial ports). A serial read that
  // follows one which returned bytes first lets the stream gather until
  // kSerialGatherWindow after that one (ReadPacing), so that a stream is taken
  // in a few larger reads. An empty result is normal. Throws
  // std::runtime_error when the channel has failed.
  virtual std::vector<std::uint8_t> read() = 0;

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

 protected:
  Transport() = default;
};

// Lists the attached instruments' serial ports in the order the system
// reports them (Linux: natural order of the port names). Finding none is not
// an error. Throws std::runtime_error when the device list cannot be read.
std::vector<SerialEndpoint> discoverSerialDevices();

// Opens the endpoint's port exclusively at 115200 8N1 with both queues
// flushed. A port name without a path is taken as \\.\<port> on Windows and
// /dev/<port> on Linux. Throws std::runtime_error (the text names the system
// error and contains "占用") when the port is absent, busy or refuses the
// line settings.
std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint& endpoint);

}  // namespace halvik::vx3600
