// Listing the attached instruments, as records or as one text.
#include "capi/discovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "capi/entry.h"
#include "halvik_daq.h"

namespace halvik::capi {

// Two endpoints (COM3, serial A1) and (COM4, serial B2) give "COM3\tA1\nCOM4\tB2"; an empty list
// gives an empty text.
std::string portListText(std::span<const vx3600::SerialEndpoint> endpoints) {
  std::string text;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) text += '\n';
    text += endpoints[i].port;
    text += '\t';
    text += endpoints[i].usbSerial;
  }
  return text;
}

HalvikDaqStatus writeDeviceEntries(std::span<const vx3600::SerialEndpoint> endpoints, HalvikDaqDeviceEntry* out,
                                   std::uint32_t capacity, std::uint32_t* out_count) noexcept {
  // More endpoints than a 32-bit count can name is not a real case; saturate rather than wrap.
  const std::size_t number = std::min<std::size_t>(endpoints.size(), UINT32_MAX);
  *out_count = static_cast<std::uint32_t>(number);
  // A null array only reports the count. Unlike the port text, a capacity below the count is not
  // an error; the remaining entries are left out without notice.
  if (out == nullptr) return HALVIK_DAQ_OK;
  const std::size_t n = std::min<std::size_t>(capacity, number);
  for (std::size_t i = 0; i < n; ++i) {
    // Zeroing the whole entry clears any fields besides the two texts, which copyTextField cuts at
    // a UTF-8 character boundary.
    out[i] = HalvikDaqDeviceEntry{};
    copyTextField(out[i].port, endpoints[i].port);
    copyTextField(out[i].usb_serial, endpoints[i].usbSerial);
  }
  return HALVIK_DAQ_OK;
}

HalvikDaqStatus writePortList(std::span<const vx3600::SerialEndpoint> endpoints, char* out, std::uint32_t capacity,
                              std::uint32_t* out_count) {
  *out_count = static_cast<std::uint32_t>(std::min<std::size_t>(endpoints.size(), UINT32_MAX));
  // *out_count counts endpoints, not text bytes. Capacity 0 leaves no room even for the NUL, so it
  // is treated as a count query.
  if (out == nullptr || capacity == 0) return HALVIK_DAQ_OK;
  const std::string text = portListText(endpoints);
  // A byte cut, not a character cut: the caller asked for this many bytes of the text.
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  // For a 10-byte text, capacity 10 copies 9 bytes plus the NUL and returns BUFFER_TOO_SMALL;
  // capacity 11 holds it whole.
  if (text.size() >= capacity) return setError(HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL, kPortTextTooSmallMessage);
  return HALVIK_DAQ_OK;
}

}  // namespace halvik::capi

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_discover(HalvikDaqDeviceEntry* out_devices,
                                                                   uint32_t capacity, uint32_t* out_count) {
  return halvik::capi::libraryEntry(
      {{out_count, "out_count"}},
      [&]() -> HalvikDaqStatus {
        // Each call enumerates the serial devices afresh. A std::exception from enumeration is
        // classified by its type and text; anything else gets the fixed text passed below.
        const std::vector<halvik::vx3600::SerialEndpoint> endpoints = halvik::vx3600::discoverSerialDevices();
        return halvik::capi::writeDeviceEntries(endpoints, out_devices, capacity, out_count);
      },
      "Unknown error during VX3600 discovery");
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_discover_ports(char* out_text, uint32_t capacity,
                                                                         uint32_t* out_count) {
  return halvik::capi::libraryEntry(
      {{out_count, "out_count"}},
      [&]() -> HalvikDaqStatus {
        const std::vector<halvik::vx3600::SerialEndpoint> endpoints = halvik::vx3600::discoverSerialDevices();
        return halvik::capi::writePortList(endpoints, out_text, capacity, out_count);
      },
      "Unknown error during VX3600 port discovery");
}

}  // extern "C"
