// Production and service operations that work before any Source exists, and the
// device-serial rules shared with Source::writeDeviceSerial.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vx3600/driver/source.h"
#include "vx3600/driver/transport.h"
#include "vx3600/protocol/identity.h"

namespace halvik::vx3600 {

inline constexpr std::size_t kDeviceSerialMaxChars = 24;

// Throws std::invalid_argument unless the serial is 1 to 24 printable ASCII characters.
void checkDeviceSerial(std::string_view serial);

// One 0x1F command: p1 the chunk length with bit 31 set when more follow, p2/p3 the bytes.
struct SerialChunk {
  std::uint32_t lengthWord = 0;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
};

// The serial cut into 8-byte chunks in order; missing bytes are 0.
std::vector<SerialChunk> serialChunks(std::string_view serial);

// Gives a bare instrument its device serial. Talks to the transport through a link of its
// own (sequence from 1, time-outs from the opcode table), checks identity and
// firmware, refuses while acquiring or excited, and returns the version read back.
// Throws std::invalid_argument, std::logic_error or std::runtime_error.
Version writeFactoryDeviceSerial(Transport& transport, const std::string& serial, SourceClock clock = {});

}  // namespace halvik::vx3600
