// Opening a session on a real instrument, chosen by port name, USB serial or as the first
// one found.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi/discovery.h"
#include "capi/entry.h"
#include "capi/session.h"
#include "halvik_daq.h"
#include "vx3600/driver/source.h"
#include "vx3600/driver/transport.h"

namespace halvik::capi {

std::optional<vx3600::SerialEndpoint> chooseEndpoint(std::string_view requested,
                                                     std::span<const vx3600::SerialEndpoint> found) {
  if (requested.empty()) {
    if (found.empty()) return std::nullopt;
    return found.front();
  }
  // Each endpoint is tried on its port, then on its USB serial, before the next one, so a
  // serial keeps finding its instrument when the system gave it another port.
  for (const vx3600::SerialEndpoint& e : found) {
    if (e.port == requested || e.usbSerial == requested) return e;
  }
  // A port that discovery did not list (another kind of adapter, a pseudo-terminal) can
  // still be opened by name.
  return vx3600::SerialEndpoint{std::string(requested), std::string()};
}

namespace {

InstrumentIdentity identityOf(const vx3600::Version& v) {
  InstrumentIdentity id;
  id.model = v.model;
  id.vendor = v.vendor;
  id.serial = v.deviceSerial;
  id.firmwareMajor = v.major;
  id.firmwareMinor = v.minor;
  id.firmwarePatch = v.patch;
  return id;
}

}  // namespace

}  // namespace halvik::capi

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_open(const char* port, HalvikDaqHandle* out_handle) {
  return halvik::capi::libraryEntry(
      {{out_handle, "out_handle"}},
      [&]() -> HalvikDaqStatus {
        *out_handle = nullptr;
        const std::vector<halvik::vx3600::SerialEndpoint> found = halvik::vx3600::discoverSerialDevices();
        const auto endpoint = halvik::capi::chooseEndpoint(port == nullptr ? "" : port, found);
        if (!endpoint) return halvik::capi::setError(HALVIK_DAQ_ERROR_NOT_FOUND, halvik::capi::kNoInstrumentMessage);

        // Each step owns what it built, so a throw releases the session, the driver and the
        // port in that order.
        auto driver = std::make_unique<halvik::vx3600::Source>(halvik::vx3600::openSerialDevice(*endpoint), *endpoint,
                                                               /*duplicateUsbIdentity=*/false);
        halvik::capi::SessionSetup setup;
        setup.device = driver.get();
        setup.identity = halvik::capi::identityOf(driver->identity());
        setup.source = std::move(driver);
        setup.simulated = false;
        setup.resource = endpoint->port;
        *out_handle = halvik::capi::makeSession(std::move(setup)).release();
        return HALVIK_DAQ_OK;
      },
      "Unknown error opening VX3600");
}

}  // extern "C"
