// Runs the TEDS decoders on arbitrary images and frames. The template decoder and
// the template ID search must never throw; the frame decoders may only refuse with
// std::invalid_argument. A decoded bridge template must satisfy its own invariants.
//
// Input layout: byte 0 selects how the rest is presented (raw readout frame,
// readout frame wrapped around the rest as image, page frame); the whole input is
// also decoded as an image.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/units.h"
#include "vx3600/protocol/teds.h"

using namespace halvik::vx3600;

namespace {

void checkTemplate(const halvik::TedsBridgeTemplate& t) {
  if (!t.decoded || halvik::sensorUnit(t.unit) == nullptr) std::abort();
  if (!std::isfinite(t.minPhysical) || !std::isfinite(t.maxPhysical) || !(t.minPhysical < t.maxPhysical)) std::abort();
  if (!(t.fullScale > 0.0) || !tedsSensitivityAcceptable(t.sensitivity)) std::abort();
  if (t.bridgeType != 255 && t.bridgeType > 3) std::abort();
  if (t.calibrationDate.size() != (t.calibrationDays != 0 ? 10U : 0U)) std::abort();
  if (t.calibrationInitials.size() > 3) std::abort();
  for (const char c : t.userText) {
    if (c < 32 || c > 126) std::abort();
  }
}

void decodeImage(std::span<const std::uint8_t> image) {
  if (const auto t = decodeTedsBridgeTemplate(image)) checkTemplate(*t);
  const std::uint8_t id = extractTedsTemplateId(image);
  if (id != 0 && (id < 25 || id > 43)) std::abort();
}

void decodeReadout(std::vector<std::uint8_t> bytes) {
  try {
    const halvik::TedsReadout r = decodeTeds(Frame{std::move(bytes)});
    if (!r.responded || r.image.size() > 64) std::abort();
    if (r.bridge) checkTemplate(*r.bridge);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  // Exact-size heap copy so that any read past the end is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  decodeImage(input);
  if (size == 0) return 0;

  const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(input).subspan(1);
  switch (input[0] % 3) {
    case 0:
      decodeReadout(std::vector<std::uint8_t>(rest.begin(), rest.end()));
      break;
    case 1: {
      // A well-formed readout around the rest as image; template ID 0 or 33 from the selector.
      const std::size_t n = std::min<std::size_t>(rest.size(), 64);
      std::vector<std::uint8_t> frame(44 + n, 0);
      frame[0] = 0x84;
      frame[3] = (input[0] & 0x80) ? 33 : 0;
      frame[42] = static_cast<std::uint8_t>(n);
      std::copy_n(rest.begin(), n, frame.begin() + 44);
      decodeReadout(std::move(frame));
      break;
    }
    default: {
      if (rest.size() < 3) return 0;
      std::vector<std::uint8_t> frame(rest.begin() + 3, rest.end());
      try {
        const auto seq = static_cast<std::uint16_t>(rest[0] | (rest[1] << 8));
        const TedsPage page = decodeTedsPage(Frame{std::move(frame)}, seq, rest[2]);
        if (page.data.size() != page.size || page.size > 64 || page.page > 1) std::abort();
      } catch (const std::invalid_argument&) {
      }
      break;
    }
  }
  return 0;
}
