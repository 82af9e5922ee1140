// The messages the server sends to the live page, as compact JSON texts:
//   {"type":"state", ...}  every instrument's view, 30 times a second
//   {"type":"reply", "id":N, "ok":true|false, "text":"..."}  the answer to one request
// A number that is not finite is sent as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "serve_instrument.h"

namespace cli {

std::string stateFrame(std::span<const InstrumentView> views, std::string_view recordingDir);
std::string replyFrame(std::uint64_t id, bool ok, std::string_view text);

}  // namespace cli
