// Decodes arbitrary 288-byte images as portable calibration records. An image
// that is accepted must be exactly what the encoder writes for the decoded record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vx3600/protocol/portable_image.h"

using namespace halvik::vx3600;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs of any length map to one image: truncated or zero-padded.
  auto image = std::make_unique<PortableImage>();
  image->fill(0);
  std::copy_n(data, std::min(size, kPortableImageBytes), image->begin());

  halvik::PortableLoadingCalibration record;
  try {
    record = decodePortableCalibration(*image);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (encodePortableCalibration(record) != *image) std::abort();
  if (record.points.size() < 2 || record.points.size() > 11 || !record.sensor.configured) std::abort();
  for (std::size_t i = 1; i < record.points.size(); ++i) {
    if (!(record.points[i - 1].input < record.points[i].input)) std::abort();
  }
  return 0;
}
