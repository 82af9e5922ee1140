// The decisions behind discovery and opening, as plain functions of the endpoint list so
// that they can be exercised without instruments: the two list outputs and the choice of
// the endpoint to open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvik_daq.h"
#include "vx3600/driver/transport.h"

namespace halvik::capi {

inline constexpr const char* kNoInstrumentMessage = "No HALVIK VX3600 device found on USB";
inline constexpr const char* kPortTextTooSmallMessage = "Output port string buffer too small";

// "<port>\t<usb serial>" per endpoint, joined with "\n", no trailing line end.
std::string portListText(std::span<const vx3600::SerialEndpoint> endpoints);

// *out_count = the number of endpoints; the first min(capacity, number) entries are written
// (each zeroed, then its texts copied). A short array is not an error. `out_count` must not
// be null.
HalvikDaqStatus writeDeviceEntries(std::span<const vx3600::SerialEndpoint> endpoints, HalvikDaqDeviceEntry* out,
                                   std::uint32_t capacity, std::uint32_t* out_count) noexcept;

// *out_count = the number of endpoints; the list text is copied as far as it fits with its
// NUL, and -9 is returned when it did not fit whole. `out_count` must not be null.
HalvikDaqStatus writePortList(std::span<const vx3600::SerialEndpoint> endpoints, char* out, std::uint32_t capacity,
                              std::uint32_t* out_count);

// The endpoint to open for the caller's text: with no text, the first one found (none when
// nothing was found); otherwise the first endpoint whose port, or else whose USB serial,
// equals the text exactly; a text that matches nothing is still tried as a port name.
std::optional<vx3600::SerialEndpoint> chooseEndpoint(std::string_view requested,
                                                     std::span<const vx3600::SerialEndpoint> found);

}  // namespace halvik::capi
