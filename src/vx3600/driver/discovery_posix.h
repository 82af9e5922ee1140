#pragma once

#include <filesystem>
#include <vector>

#include "vx3600/driver/transport.h"

namespace halvik::vx3600 {

// Lists the instruments' ttys found under a sysfs tty class folder
// (normally /sys/class/tty): every tty whose USB device has the instrument's
// vendor and product IDs, as /dev/<name> with the device's serial attribute,
// in natural order of the port names. Throws std::runtime_error when the
// folder cannot be read.
std::vector<SerialEndpoint> discoverSysfsSerialDevices(const std::filesystem::path& ttyClassFolder);

}  // namespace halvik::vx3600
