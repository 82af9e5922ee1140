#include "capi/session.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "capi/scale_choice.h"
#include "vx3600/driver/source.h"

HalvikDaqSession::HalvikDaqSession() : ring(new HalvikDaqSample[halvik::capi::kRingCapacity]()) {
  scale.id = "raw";
}

HalvikDaqSession::~HalvikDaqSession() {
  // A close ends a tare in progress like a stop does; the session is going, so it is never withdrawn.
  announceStop();
  std::lock_guard<std::mutex> control(controlMutex);
  stopReaderAndSourceLocked();
}

void HalvikDaqSession::announceStop() noexcept {
  {
    // Under dataMutex, so a tare between its check and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> data(dataMutex);
    ++stopsWaiting;
  }
  dataReady.notify_all();
}

void HalvikDaqSession::withdrawStop() noexcept {
  std::lock_guard<std::mutex> data(dataMutex);
  --stopsWaiting;
}

void HalvikDaqSession::stopReaderAndSourceLocked() noexcept {
  stopRequested.store(true);
  if (reader.joinable()) reader.join();
  if (source) {
    try {
      source->stop();
    } catch (...) {
      // Stopping is best effort: the session is idle afterwards whatever the source says.
    }
  }
  {
    std::lock_guard<std::mutex> data(dataMutex);
    running = false;
  }
  dataReady.notify_all();
}

void HalvikDaqSession::refreshChannelsAndScale() {
  const auto list = source->channels();
  if (list.empty()) throw std::runtime_error("DAQ session reported no channels");

  const halvik::ChannelDescriptor* served = &list.front();
  for (const auto& c : list) {
    if (!c.electricalVoltage) {
      served = &c;
      break;
    }
  }
  channel = *served;
  channelId = served->id;
  voltageCompanion.reset();
  const std::string companionId = channelId + "/voltage";
  for (const auto& c : list) {
    if (c.electricalVoltage && c.id == companionId) {
      voltageCompanion = c;
      break;
    }
  }

  std::string_view portableFault;
  if (device != nullptr && device->portableRecordFault()) portableFault = *device->portableRecordFault();
  const halvik::capi::ScaleInputs inputs{
      *source, channel, voltageCompanion, sensorOverride, sensorOverrideUnitText, simulated, portableFault};
  halvik::capi::ScaleChoice choice = halvik::capi::chooseScale(inputs, scalingMode);

  {
    std::lock_guard<std::mutex> data(dataMutex);
    const bool changed = activeScaling != choice.kind || unitText != choice.unit ||
                         !halvik::capi::sameScale(scale, choice.scale);
    activeScaling = choice.kind;
    scale = std::move(choice.scale);
    unitText = std::move(choice.unit);
    if (changed) {
      // Values in another scale or unit would be wrong with the old tare.
      tareOffset = 0.0;
      hasLastValidValue = false;
      discardBufferLocked();
    }
  }
}

namespace halvik::capi {

std::unique_ptr<HalvikDaqSession> makeSession(SessionSetup setup) {
  if (!setup.source) throw std::invalid_argument("A session needs a data source");
  auto session = std::make_unique<HalvikDaqSession>();
  session->source = std::move(setup.source);
  session->device = setup.device;
  session->identity = std::move(setup.identity);
  session->simulated = setup.simulated;
  session->resource = std::move(setup.resource);
  session->refreshChannelsAndScale();
  return session;
}

}  // namespace halvik::capi
