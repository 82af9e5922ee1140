// Writing the portable calibration record: conditions check for a record bound to this
// instrument, the 36 chunks, commit, and a byte-exact read-back.
#include <chrono>
#include <stdexcept>

#include "vx3600/driver/source.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"

namespace halvik::vx3600 {
namespace {

constexpr std::size_t kPortableChunkBytes = 8;
constexpr std::size_t kPortableChunks = kPortableImageBytes / kPortableChunkBytes;
constexpr auto kCommitSettling = std::chrono::milliseconds(50);

bool sameNameplate(const BridgeSensorSettings& a, const BridgeSensorSettings& b) {
  return a.unit == b.unit && a.sensitivity == b.sensitivity && a.range == b.range && a.configured == b.configured;
}

}  // namespace

void Source::savePortableCalibration(const PortableLoadingCalibration& calibration) {
  if (!portableSupported) {
    DataSource::savePortableCalibration(calibration);
    return;
  }
  if (streaming) throw std::logic_error("Stop acquisition before saving portable calibration");
  const PortableImage image = encodePortableCalibration(calibration);

  if (calibration.boundToInstrument) {
    const SensorProfile& sensor = adcChannel.sensor;
    const bool sameSensor = calibration.sensorSerial == sensor.serialNumber ||
                            (tedsSerial.has_value() && calibration.sensorSerial == *tedsSerial);
    // A multipoint record carries its own output, so only the sensor's identity must match.
    const bool nameplateOk = calibration.hasIndependentOutput() ||
                             (sensor.bridge.has_value() && sameNameplate(*sensor.bridge, calibration.sensor));
    const bool conditionsOk =
        calibration.wiring == static_cast<std::uint8_t>(sensor.sensorType) &&
        calibration.gain == adcChannel.settings.gain && calibration.ratiometric == adcChannel.settings.ratiometric &&
        voltageChannel.electricalTableComplete && calibration.electricalTableId == electricalBanks[0].tableSequence;
    if (!sameSensor || !nameplateOk || !conditionsOk) {
      throw std::invalid_argument("Portable calibration conditions differ from the instrument");
    }
  }

  try {
    request(kOpBeginPortable, 1, portableCrc(image));
    for (std::size_t i = 0; i < kPortableChunks; ++i) {
      request(kOpPortableWords, static_cast<std::uint32_t>(i), readU32(image, kPortableChunkBytes * i),
              readU32(image, kPortableChunkBytes * i + 4));
    }
    request(kOpCommitPortable);
    sleepFor(kCommitSettling);
    const std::optional<PortableImage> readBack = readPortablePayload();
    if (!readBack || *readBack != image) throw std::runtime_error("Portable calibration readback mismatch");
    portableCache = decodePortableCalibration(*readBack);
    portableFault.reset();
  } catch (...) {
    // Whatever the instrument holds now is unknown: offer no record rather than a stale one,
    // and no stale reason either.
    portableCache.reset();
    portableFault.reset();
    try {
      request(kOpAbortPortable);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace halvik::vx3600
