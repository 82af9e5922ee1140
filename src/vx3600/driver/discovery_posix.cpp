#include "vx3600/driver/discovery_posix.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "vx3600/driver/serial_rules.h"

namespace halvik::vx3600 {
namespace {

namespace fs = std::filesystem;

// A tty's device link points at a USB interface; the USB device holding the
// IDs is a few folders up. The bound keeps a malformed tree from walking far.
constexpr int kMaxAncestorSteps = 16;

std::optional<std::string> readAttribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<fs::path> usbDeviceOf(const fs::path& ttyEntry) {
  std::error_code ec;
  fs::path folder = fs::canonical(ttyEntry / "device", ec);
  if (ec) return std::nullopt;  // virtual consoles and other ttys without a device
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    if (fs::exists(folder / "idVendor", ec) && fs::exists(folder / "idProduct", ec)) return folder;
    const fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return std::nullopt;
}

}  // namespace

std::vector<SerialEndpoint> discoverSysfsSerialDevices(const fs::path& ttyClassFolder) {
  std::error_code ec;
  fs::directory_iterator it(ttyClassFolder, ec);
  if (ec) throw posixSerialError(kSerialEnumerateFailed, ec.value());

  std::vector<SerialEndpoint> found;
  for (const fs::directory_iterator end; it != end;) {
    const fs::path entry = it->path();
    it.increment(ec);
    if (ec) throw posixSerialError(kSerialEnumerateFailed, ec.value());

    const auto usb = usbDeviceOf(entry);
    if (!usb) continue;
    const auto vendor = readAttribute(*usb / "idVendor");
    const auto product = readAttribute(*usb / "idProduct");
    if (!vendor || !product || !isInstrumentUsbIds(*vendor, *product)) continue;
    // Devices without a serial-number string have no serial attribute.
    std::string serial = withoutLineEnd(readAttribute(*usb / "serial").value_or(std::string()));
    found.push_back(SerialEndpoint{"/dev/" + entry.filename().string(), std::move(serial)});
  }
  std::sort(found.begin(), found.end(),
            [](const SerialEndpoint& a, const SerialEndpoint& b) { return naturalLess(a.port, b.port); });
  return found;
}

std::vector<SerialEndpoint> discoverSerialDevices() { return discoverSysfsSerialDevices("/sys/class/tty"); }

}  // namespace halvik::vx3600
