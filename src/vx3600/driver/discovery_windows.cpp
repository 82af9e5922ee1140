/*
 * Lists the instrument's serial ports on Windows through SetupAPI. Every present USB device whose
 * instance ID the shared rules recognise is asked for its PortName registry value, which must be a
 * usable name and an existing DOS device. Each match becomes an endpoint made of the narrowed port
 * name and the USB serial taken from the instance ID. DeviceInfoSet frees the enumeration set on
 * every exit, exceptions included. Ports come back in enumeration order, unsorted.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

#include <array>
#include <cwchar>
#include <optional>
#include <string>

#include "vx3600/driver/serial_rules.h"
#include "vx3600/driver/transport.h"

namespace halvik::vx3600 {
namespace {

// Sizes in wchar_t units; an ID or name longer than its buffer makes the query fail, and the
// device is skipped.
constexpr DWORD kInstanceIdUnits = 512;
constexpr DWORD kDosDeviceUnits = 1024;

// Releases the device information set however the enumeration ends.
class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
  ~DeviceInfoSet() { ::SetupDiDestroyDeviceInfoList(set_); }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

// The rules work on char16_t text; copy unit by unit instead of aliasing wchar_t.
std::u16string toU16(const wchar_t* text, std::size_t units) {
  std::u16string out(units, u'\0');
  for (std::size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(text[i]);
  return out;
}

std::wstring toWide(std::u16string_view text) {
  std::wstring out(text.size(), L'\0');
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<wchar_t>(text[i]);
  return out;
}

std::optional<std::u16string> instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::array<wchar_t, kInstanceIdUnits> id{};
  if (!::SetupDiGetDeviceInstanceIdW(set, &device, id.data(), kInstanceIdUnits, nullptr)) return std::nullopt;
  // wcsnlen bounds the length by the buffer, so the ID ends at its terminator.
  return toU16(id.data(), ::wcsnlen(id.data(), id.size()));
}

// The device's "PortName", when it is a usable COM name.
std::optional<std::u16string> portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  std::array<wchar_t, kPortNameBufferUnits> value{};
  DWORD type = 0;
  // RegQueryValueExW takes the buffer size in bytes, not characters.
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  const LSTATUS status =
      ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  // The whole buffer, trailing zeros included, goes to usablePortName together with whether the
  // value is REG_SZ.
  const std::u16string units = toU16(value.data(), value.size());
  return usablePortName(type == REG_SZ, units);
}

bool isDosDevice(std::u16string_view port) {
  const std::wstring name = toWide(port);
  std::array<wchar_t, kDosDeviceUnits> target{};
  // QueryDosDeviceW succeeds only for a name the system currently maps, so stale registry entries
  // are dropped.
  return ::QueryDosDeviceW(name.c_str(), target.data(), kDosDeviceUnits) != 0;
}

}  // namespace

std::vector<SerialEndpoint> discoverSerialDevices() {
  // All classes under the USB enumerator, present devices only.
  const HDEVINFO handle = ::SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (handle == INVALID_HANDLE_VALUE) throw serialError(kSerialEnumerateFailed, ::GetLastError());
  const DeviceInfoSet set(handle);

  std::vector<SerialEndpoint> found;
  SP_DEVINFO_DATA device{};
  // cbSize must be set before enumeration; SetupDiEnumDeviceInfo returns false past the last
  // index, which ends the loop.
  device.cbSize = sizeof(device);
  for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set.get(), index, &device); ++index) {
    const auto instanceId = instanceIdOf(set.get(), device);
    if (!instanceId || !isInstrumentInstanceId(*instanceId)) continue;
    const auto port = portNameOf(set.get(), device);
    if (!port || !isDosDevice(*port)) continue;
    found.push_back(SerialEndpoint{narrowLow8(*port), usbSerialFromInstanceId(*instanceId)});
  }
  return found;
}

}  // namespace halvik::vx3600
